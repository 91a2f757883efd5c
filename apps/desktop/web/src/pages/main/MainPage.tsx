import { CornerAlertCards, CriticalAlertDialog, NoticeStack } from "../../alerts/components";
import { translate } from "../../i18n/catalog";
import { formatLanguagePair } from "../../i18n/languages";
import * as ipc from "../../ipc/commands";
import { SubtitleLines } from "../../lib/SubtitleLines";
import { PreviewStage } from "../../preview/PreviewStage";
import { isSessionActive, reportError, useSession, useSettings } from "../../stores";

/** The main window's entry view: session status, start and end, and the live lines. */
export function MainPage() {
  const state = useSession((s) => s.state);
  const settings = useSettings((s) => s.settings);
  const active = isSessionActive(state);
  const start = () => {
    if (!settings) return;
    ipc
      .startSession({ meetingBundleId: null, languages: settings.languages, channels: settings.defaultChannels, saveTranscript: settings.saveTranscripts })
      .catch(reportError);
  };
  return (
    <PreviewStage kind="main">
      <main className="main-page">
        <header className="main-header">
          <h1 data-testid="status">{translate(`status.${state?.status ?? "idle"}`)}</h1>
          {state && <span className="pair">{formatLanguagePair(state.languages.mine, state.languages.theirs)}</span>}
          {active ? (
            <button type="button" className="btn secondary" onClick={() => ipc.stopSession().catch(reportError)}>
              {translate("session.end")}
            </button>
          ) : (
            <button type="button" className="btn primary" disabled={!settings} onClick={start}>
              {translate("session.start")}
            </button>
          )}
        </header>
        <SubtitleLines limit={12} />
      </main>
      <CriticalAlertDialog />
      <CornerAlertCards />
      <NoticeStack />
    </PreviewStage>
  );
}
