import { useNavigate } from "react-router";
import { translate } from "../../../i18n/catalog";
import * as ipc from "../../../ipc";
import { reportError } from "../../../stores";

/** Asked before a quit while a meeting's lines wait to be written: they are not lost, but not in Meetings yet. */
export function QuitHeldPage() {
  const navigate = useNavigate();
  return (
    <div className="page quit-held-page">
      <section className="callout tone-warning" role="alertdialog" aria-labelledby="quit-held-title" aria-describedby="quit-held-body">
        <h1 id="quit-held-title" className="page-title">{translate("tray.quitHeldTitle")}</h1>
        <p id="quit-held-body">{translate("tray.quitHeldBody")}</p>
        <div className="actions">
          <button type="button" className="btn primary" onClick={() => void ipc.quitApp().catch(reportError)}>
            {translate("tray.quitHeldQuit")}
          </button>
          <button type="button" className="btn" onClick={() => navigate("/")}>
            {translate("tray.quitHeldCancel")}
          </button>
        </div>
      </section>
    </div>
  );
}
