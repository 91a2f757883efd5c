import { Link, useNavigate, useSearchParams } from "react-router";
import { CriticalAlertDialog, NoticeStack } from "../../../alerts/components";
import { translate } from "../../../i18n/catalog";
import { formatLanguagePair } from "../../../i18n/languages";
import { editSettings } from "../../../stores/actions";
import { useSettings } from "../../../stores/hooks";
import { ShortcutTaken } from "../../../lib/ShortcutTaken";
import { backTarget } from "../shell/routeHistory";
import { ConnectStep, DeviceStep, LanguagesStep, PermissionsStep, TryBody, TryStep } from "./steps";
import "../meetings/history.css";

export const ONBOARDING_STEPS = ["permissions", "device", "languages", "try", "connect"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];
export const STEP_MINUTES: Readonly<Record<OnboardingStep, number>> = { permissions: 3, device: 3, languages: 2, try: 2, connect: 1 };

export const stepOf = (param: string | null): OnboardingStep =>
  (ONBOARDING_STEPS as readonly string[]).includes(param ?? "") ? (param as OnboardingStep) : "permissions";

const STEP_CONTENT: Record<OnboardingStep, () => React.ReactNode> = {
  permissions: () => <PermissionsStep />,
  device: () => <DeviceStep />,
  languages: () => <LanguagesStep />,
  try: () => <TryStep />,
  connect: () => <ConnectStep />,
};

export function OnboardingPage() {
  const [params, setParams] = useSearchParams();
  const navigate = useNavigate();
  const step = stepOf(params.get("step"));
  const at = ONBOARDING_STEPS.indexOf(step);
  const last = at === ONBOARDING_STEPS.length - 1;
  const settings = useSettings((s) => s.settings);

  const go = (next: OnboardingStep) => setParams({ step: next }, { replace: true });
  const finish = async () => {
    if (await editSettings((s) => ({ ...s, onboardingDone: true }))) navigate("/");
  };
  const subtitle = (s: OnboardingStep) =>
    s === "languages" ? (settings ? formatLanguagePair(settings.languages.mine, settings.languages.theirs) : "") : translate(`onboarding.steps.${s}.subtitle`);

  return (
    <div className="onboarding-page">
      <aside className="onboarding-aside">
        <div className="drag-strip" data-drag-region="" />
        <h1 className="onboarding-title">{translate("onboarding.title")}</h1>
        <ol className="step-list" aria-label={translate("onboarding.stepsLabel")}>
          {ONBOARDING_STEPS.map((s, i) => (
            <li key={s} className={s === step ? "current" : ""} aria-current={s === step ? "step" : undefined}>
              <span className="step-mark" aria-hidden="true">
                {i < at ? "✓" : i + 1}
              </span>
              <span className="step-text">
                {s === step ? <strong>{translate(`onboarding.steps.${s}.title`)}</strong> : <span>{translate(`onboarding.steps.${s}.title`)}</span>}
                <span className="step-subtitle" title={subtitle(s)}>
                  {subtitle(s)}
                </span>
              </span>
            </li>
          ))}
        </ol>
        <div className="filler" />
        <p className="muted">{translate("onboarding.remaining", { minutes: STEP_MINUTES[step] })}</p>
      </aside>
      <main className="onboarding-main">
        <div className="drag-strip" data-drag-region="" />
        {settings?.onboardingDone === true && (
          <Link to={backTarget("/onboarding")} className="back-link">
            ← {translate("common.back")}
          </Link>
        )}
        <p className="step-of">{translate("onboarding.stepOf", { n: at + 1, total: ONBOARDING_STEPS.length })}</p>
        <h2 className="step-heading">{translate(`onboarding.steps.${step}.heading`)}</h2>
        <p className="step-body">{step === "try" ? <TryBody /> : translate(`onboarding.steps.${step}.body`)}</p>
        {step === "try" && <ShortcutTaken actions={["pushToTalk"]} />}
        <div className="step-content" key={step}>
          {STEP_CONTENT[step]()}
        </div>
        <div className="filler" />
        <footer className="onboarding-footer">
          {at > 0 && (
            <button type="button" className="btn" onClick={() => go(ONBOARDING_STEPS[at - 1])}>
              {translate("onboarding.back")}
            </button>
          )}
          <span className="filler" />
          <button type="button" className="btn ghost" onClick={() => void finish()}>
            {translate("onboarding.later")}
          </button>
          <button type="button" className="btn primary" onClick={() => (last ? void finish() : go(ONBOARDING_STEPS[at + 1]))}>
            {translate(last ? "onboarding.finish" : "onboarding.next")}
          </button>
        </footer>
      </main>
      <CriticalAlertDialog />
      <NoticeStack />
    </div>
  );
}
