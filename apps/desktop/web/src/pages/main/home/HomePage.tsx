import { useState } from "react";
import { useNavigate } from "react-router";
import { currentUiLanguage, translate } from "../../../i18n/catalog";
import { formatShortcut } from "../../../i18n/format";
import { speechNotices } from "../../../i18n/languages";
import { toAppError } from "../../../ipc/client";
import * as ipc from "../../../ipc";
import type { AppError, ChannelState, LanguagePair } from "../../../ipc";
import { appName, preferredMeeting } from "../../../lib/meetingApps";
import { Kbd } from "../../../lib/Template";
import { ShortcutTaken } from "../../../lib/ShortcutTaken";
import { requestPermissionFlow } from "../../../lib/permissions";
import { editSettings, errorText, isSessionActive, isUpdateMandatory, reportError, useAlerts, useSession, useSettings, useUpdate } from "../../../stores";
import { Icon } from "../../../lib/icons";
import { checklistShown, deviceNotice, setupSteps, type SetupStep } from "./homeModel";
import { ChannelChips } from "./ChannelChips";
import { LanguagePairPicker } from "./LanguagePairPicker";
import { MeetingRow } from "./MeetingRow";
import { FollowUps, RecentMeetings } from "./lists";
import { useHomeData } from "./useHomeData";

const DEFAULT_TOGGLE = "Alt+Super+T";

interface NoticeView {
  tone: "warning" | "danger";
  impact: string;
  cause: string;
  fix?: { label: string; run: () => void };
}

function Notice({ notice }: { notice: NoticeView }) {
  const lang = currentUiLanguage();
  const gap = lang.startsWith("zh") || lang === "ja" ? "" : " ";
  return (
    <div className={`home-notice tone-${notice.tone}`} role={notice.tone === "danger" ? "alert" : "status"}>
      <Icon name="warning" />
      <p>
        <strong>{notice.impact.trim()}</strong>
        {gap}
        {notice.cause.trim()}
      </p>
      {notice.fix && (
        <button type="button" className="btn" onClick={notice.fix.run}>
          {notice.fix.label}
        </button>
      )}
    </div>
  );
}

function ChecklistStep({ step, primary, onAct }: { step: SetupStep; primary: boolean; onAct: (step: SetupStep) => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const title = translate(`home.setup.steps.${step.id}`);
  if (step.done) {
    return (
      <div className="setup-step done">
        <Icon name="check" /> {title} · {translate("home.setup.done")}
      </div>
    );
  }
  return (
    <div className="setup-step">
      <strong>{title}</strong>
      <span className="muted">{translate(`home.setup.why.${step.id}`)}</span>
      <button
        type="button"
        className={`btn ${primary ? "primary" : ""}`}
        disabled={busy}
        onClick={() => {
          setBusy(true);
          void onAct(step).finally(() => setBusy(false));
        }}
      >
        {translate(`home.setup.actions.${step.id}`)}
      </button>
    </div>
  );
}

/** Prepares and starts a translation session, or shows the running one. */
export function HomePage() {
  const navigate = useNavigate();
  const state = useSession((s) => s.state);
  const settings = useSettings((s) => s.settings);
  const alerts = useAlerts((s) => s.alerts);
  const update = useUpdate((s) => s.state);
  const data = useHomeData();
  const [picked, setPicked] = useState<string | null>(null);
  const [startError, setStartError] = useState<AppError | null>(null);
  const [starting, setStarting] = useState(false);

  const active = isSessionActive(state);
  const apps = data.apps ?? [];
  const chosen = apps.find((a) => a.bundleId === picked) ?? preferredMeeting(apps);
  const shownMeeting = active ? (state?.meeting ?? null) : chosen;
  const languages: LanguagePair | null = active ? (state?.languages ?? null) : (settings?.languages ?? null);
  const channels: ChannelState | null = active ? (state?.channels ?? null) : (settings?.defaultChannels ?? null);
  const mandatory = isUpdateMandatory(update);
  const steps = data.permissions && data.device ? setupSteps(data.permissions, data.device) : null;
  const showChecklist = checklistShown(steps, active, settings ? settings.onboardingDone : null);
  const toggleKey = formatShortcut(settings?.hotkeys.toggleSession ?? DEFAULT_TOGGLE);


  const applyLanguages = (pair: LanguagePair) => {
    if (active) ipc.setLanguages(pair).catch(reportError);
    else void editSettings((s) => ({ ...s, languages: pair }));
  };
  const applyChannel = (change: Partial<Pick<ChannelState, "listen" | "speakMode" | "subtitles">>) => {
    if (active) ipc.setChannel({ subtitles: null, listen: null, speakMode: null, ...change }).catch(reportError);
    else void editSettings((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, ...change } }));
  };

  const start = async () => {
    if (!settings) return;
    setStartError(null);
    setStarting(true);
    try {
      await ipc.startSession({
        meetingBundleId: chosen?.bundleId ?? null,
        languages: settings.languages,
        channels: settings.defaultChannels,
        saveTranscript: settings.saveTranscripts,
      });
      navigate("/live");
    } catch (error) {
      setStartError(toAppError(error));
    } finally {
      setStarting(false);
    }
  };

  const actOnStep = async (step: SetupStep) => {
    if (step.missing.length === 0) {
      navigate(step.route);
      return;
    }
    try {
      for (const kind of step.missing) {
        const result = await requestPermissionFlow(kind, data.permissions?.[kind]);
        if (result !== "granted") break;
      }
    } catch (error) {
      reportError(error);
    } finally {
      data.fetchPermissions();
    }
  };

  let notice: NoticeView | null = null;
  if (mandatory && !active && !showChecklist) {
    notice = {
      tone: "warning",
      impact: translate("update.home.impact"),
      cause: translate("update.home.cause", { version: update?.available?.version ?? "" }),
    };
  } else if (startError) {
    notice = { tone: "danger", impact: translate("home.notice.startFailed"), cause: errorText(startError) };
  } else if (!showChecklist && channels) {
    const found = deviceNotice({
      device: data.device,
      alerts,
      speakMode: channels.speakMode,
      listen: channels.listen,
      meetingName: shownMeeting ? appName(shownMeeting) : "",
      speakersName: translate("channels.listen.speakers"),
    });
    if (found) {
      const fix = found.fix;
      notice = {
        tone: "warning",
        impact: translate(`home.notice.${found.id}.impact`, found.args),
        cause: translate(`home.notice.${found.id}.cause`, found.args),
        fix:
          fix?.kind === "permission"
            ? { label: translate("home.notice.openSystemSettings"), run: () => void requestPermissionFlow(fix.permission).catch(reportError) }
            : fix?.kind === "route"
              ? { label: translate("home.notice.howTo"), run: () => navigate(fix.route) }
              : undefined,
      };
    }
  }

  const firstOpen = steps?.find((s) => !s.done)?.id;
  let startButton;
  if (showChecklist) {
    startButton = (
      <button type="button" className="btn primary large" disabled>
        {translate("session.start")} <Kbd>{toggleKey}</Kbd>
      </button>
    );
  } else if (active) {
    startButton = (
      <button type="button" className="btn primary large" onClick={() => navigate("/live")}>
        {translate("home.backToLive")}
      </button>
    );
  } else if (mandatory) {
    startButton = (
      <button type="button" className="btn primary large" onClick={() => navigate("/settings/update")}>
        {translate("update.home.action")}
      </button>
    );
  } else {
    startButton = (
      <button type="button" className="btn primary large" data-testid="home-start" disabled={starting || !settings || state?.status === "stopping"} onClick={() => void start()}>
        {translate("session.start")} <Kbd>{toggleKey}</Kbd>
      </button>
    );
  }
  const notDone = steps?.filter((s) => !s.done).length ?? 0;
  const stepOf = (id: SetupStep["id"]) => {
    const step = steps?.find((s) => s.id === id);
    return step ? <ChecklistStep step={step} primary={firstOpen === id} onAct={actOnStep} /> : null;
  };
  const speech = speechNotices(languages);

  return (
    <main className="page home-page">
      <section className="stage-card" aria-label={translate(showChecklist ? "home.setup.label" : "home.currentMeeting")}>
        {showChecklist ? (
          <div className="setup-header">
            <span className="icon-tile"><Icon name="gear" size={20} /></span>
            <div>
              <h2>{translate("home.setup.title", { n: notDone })}</h2>
              <p className="muted">{translate("home.setup.hint")}</p>
            </div>
          </div>
        ) : (
          <MeetingRow
            active={active}
            state={state}
            meeting={shownMeeting}
            apps={apps}
            chosen={chosen}
            device={data.device}
            onPick={setPicked}
          />
        )}
        {languages && channels && (
          <div className="pair-row">
            <LanguagePairPicker pair={languages} onChange={applyLanguages} />
            <div className="pair-under">
              <div>{showChecklist ? stepOf("virtualMic") : <ChannelChips which="speak" channels={channels} hint={speech.speak} hotkey={settings?.hotkeys.pushToTalk} onChange={applyChannel} />}</div>
              <div>{showChecklist ? stepOf("permissions") : <ChannelChips which="listen" channels={channels} hint={speech.listen} onChange={applyChannel} />}</div>
            </div>
          </div>
        )}
        <div className="stage-footer">
          {!showChecklist && channels && <ChannelChips which="subtitles" channels={channels} hint={null} onChange={applyChannel} />}
          {showChecklist && <span className="muted">{translate("home.setup.footer")}</span>}
          <span className="fill" />
          {startButton}
        </div>
        {notice && <Notice notice={notice} />}
        {channels && <ShortcutTaken actions={channels.speakMode === "pushToTalk" ? ["toggleSession", "pushToTalk"] : ["toggleSession"]} />}
      </section>
      <div className="home-lists">
        <FollowUps items={data.followUps} hasMeetings={data.recent === null ? null : data.recent.length > 0} />
        <RecentMeetings meetings={data.recent} />
      </div>
    </main>
  );
}
