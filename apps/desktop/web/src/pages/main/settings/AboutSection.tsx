import { useNavigate } from "react-router";
import { translate } from "../../../i18n/catalog";
import { formatTime } from "../../../i18n/format";
import { usesWindowsKeys } from "../../../i18n/platform";
import { productInfo } from "../../../i18n/product";
import * as ipc from "../../../ipc";
import type { UpdateState } from "../../../ipc";
import { editSettings } from "../../../stores/actions";
import { errorText, reportError } from "../../../stores/errors";
import { useSession, useUpdate } from "../../../stores/hooks";
import { isSessionActive } from "../../../stores/session";
import { setUpdate } from "../../../stores/simple";
import { ProductMark } from "../shell/icons";
import { Group, Row, SectionFrame } from "./layout";

export const FRONT_END_VERSION = "0.1.9";

export function AboutSection() {
  const navigate = useNavigate();
  const rerun = async () => {
    if (await editSettings((s) => ({ ...s, onboardingDone: false }))) navigate("/onboarding");
  };
  return (
    <SectionFrame title={translate("settings.sections.about")} description={translate("settings.about.description")}>
      <Group>
        <div className="settings-row about-row">
          <ProductMark size={28} />
          <div className="row-text">
            <strong className="row-label">{productInfo.displayName}</strong>
            <span className="row-hint">{translate("settings.about.version", { version: FRONT_END_VERSION })}</span>
            {usesWindowsKeys() && <span className="row-hint">{translate("settings.about.vbCable")}</span>}
          </div>
        </div>
        <Row label={translate("settings.about.onboarding")} hint={translate("settings.about.onboardingHint")}>
          {({ hintId }) => (
            <button type="button" className="btn small" aria-describedby={hintId} onClick={() => void rerun()}>
              {translate("settings.about.rerunOnboarding")}
            </button>
          )}
        </Row>
      </Group>
      <UpdateGroup />
    </SectionFrame>
  );
}

export function updateStatusText(state: UpdateState, sessionActive: boolean): string {
  const available = state.available;
  let text = "";
  if (!state.enabled) text = translate("update.settings.disabled");
  else if (available?.mandatory && state.status !== "ready") text = translate("update.settings.mandatory");
  else if (state.status === "ready" && available) text = translate("update.settings.ready", { version: available.version });
  else if (state.status === "downloading" && available)
    text =
      state.progress === null
        ? translate("update.settings.downloading", { version: available.version })
        : translate("update.settings.downloadingPercent", { version: available.version, percent: Math.round(state.progress) });
  else if (state.status === "checking") text = translate("update.settings.checking");
  else if (state.status === "failed") text = translate("update.settings.failed", { reason: errorText({ code: state.errorCode ?? "update.failed", message: "" }) });
  else if (state.status === "upToDate")
    text =
      translate("update.settings.upToDate") +
      (state.lastCheckedMs !== null ? ` · ${translate("update.settings.lastChecked", { time: formatTime(state.lastCheckedMs) })}` : "");
  if (state.status === "ready") text += ` · ${translate(sessionActive ? "update.settings.sessionActive" : "update.settings.readyHint")}`;
  return text;
}

export function UpdateGroup() {
  const state = useUpdate((s) => s.state);
  const active = useSession((s) => isSessionActive(s.state));
  if (!state) return null;
  const check = () => ipc.checkForUpdates().then(setUpdate, reportError);
  const install = () => ipc.installUpdate().catch(reportError);
  const busy = state.status === "checking" || state.status === "downloading";
  const notes = state.available?.notes.trim();
  return (
    <Group title={translate("update.settings.title")}>
      <p className="update-status" role="status">
        {updateStatusText(state, active)}
      </p>
      <Row label={translate("update.settings.current", { version: state.currentVersion })}>
        {() =>
          state.status === "ready" ? (
            <button type="button" className="btn small primary" disabled={active} onClick={() => void install()}>
              {translate("update.settings.restart")}
            </button>
          ) : (
            <button type="button" className="btn small" disabled={!state.enabled || busy} onClick={() => void check()}>
              {translate(state.status === "checking" ? "update.settings.checking" : "update.settings.check")}
            </button>
          )
        }
      </Row>
      {notes && (
        <div className="update-notes">
          <h3>{translate("update.settings.notes")}</h3>
          <p>{notes}</p>
        </div>
      )}
    </Group>
  );
}
