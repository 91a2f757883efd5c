import type { ReactNode } from "react";
import { translate } from "../i18n/catalog";
import { isNative } from "../ipc/client";
import { setOverlayVisible } from "../ipc";
import { reportError } from "../stores/errors";
import { useSession } from "../stores/hooks";

type StageKind = "main" | "overlay" | "tray";

/** In the preview, draws the meeting window or menu bar that the page sits on; inside the program, a plain container. */
export function PreviewStage({ kind, children }: { kind: StageKind; children: ReactNode }) {
  const overlayVisible = useSession((s) => s.state?.overlayVisible ?? false);
  if (isNative()) return <div className="native">{children}</div>;
  const hiddenOverlay = kind === "overlay" && !overlayVisible;
  return (
    <div className={`preview-stage stage-${kind}`} data-stage={kind}>
      {kind === "overlay" && (
        <div className="stage-host" aria-hidden="true">
          <div className="stage-host-title">{translate("dev.host.title")}</div>
          <div className="stage-host-caption">{translate("dev.host.caption")}</div>
          <div className="stage-host-tiles">
            {["Anna", "Tobias", "Mei", translate("dev.host.me")].map((name) => (
              <div className="stage-tile" key={name}>
                {name}
              </div>
            ))}
          </div>
          <div className="stage-host-footer">
            <span className="stage-button" />
            <span className="stage-button" />
            <span className="stage-button" />
            <span className="stage-button" />
            <span className="stage-leave">{translate("dev.host.leave")}</span>
          </div>
        </div>
      )}
      {kind === "tray" && <div className="stage-menubar" aria-hidden="true"><span className="stage-menubar-item" /></div>}
      <div className="stage-frame">
        {hiddenOverlay ? (
          <div className="stage-hidden">
            <p>{translate("dev.hiddenWindow")}</p>
            <button type="button" onClick={() => setOverlayVisible(true).catch(reportError)}>
              {translate("dev.showAgain")}
            </button>
          </div>
        ) : (
          children
        )}
      </div>
    </div>
  );
}
