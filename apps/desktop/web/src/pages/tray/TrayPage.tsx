import { presentAlert } from "../../alerts/present";
import { translate } from "../../i18n/catalog";
import { formatLanguagePair } from "../../i18n/languages";
import { PreviewStage } from "../../preview/PreviewStage";
import { actOnAlert, useAlerts, useSession } from "../../stores";

const SEVERITY_RANK = { error: 2, warning: 1, info: 0 } as const;

/** The tray menu's entry view: status, languages and the most severe alert. */
export function TrayPage() {
  const state = useSession((s) => s.state);
  const alerts = useAlerts((s) => s.alerts);
  const worst = alerts.reduce<(typeof alerts)[number] | null>(
    (best, a) => (!best || SEVERITY_RANK[a.severity] > SEVERITY_RANK[best.severity] ? a : best),
    null,
  );
  const primary = worst?.actions.find((a) => a.primary) ?? worst?.actions[0];
  return (
    <PreviewStage kind="tray">
      <div className="tray-page" role="menu" aria-label={translate("tray.menu")}>
        <div className="tray-row" data-testid="tray-status">
          {translate(`status.${state?.status ?? "idle"}`)}
          {state?.meeting && <span className="tray-meeting"> · {state.meeting.name}</span>}
        </div>
        {state && <div className="tray-row">{formatLanguagePair(state.languages.mine, state.languages.theirs)}</div>}
        {worst && primary && (
          <button type="button" role="menuitem" className="tray-row tray-warning" onClick={() => void actOnAlert(worst, primary.id)}>
            {presentAlert(worst).title}
          </button>
        )}
      </div>
    </PreviewStage>
  );
}
