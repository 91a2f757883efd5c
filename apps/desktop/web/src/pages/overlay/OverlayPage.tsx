import { NoticeStack, OverlayAlertCards } from "../../alerts/components";
import { translate } from "../../i18n/catalog";
import { SubtitleLines } from "../../lib/SubtitleLines";
import { PreviewStage } from "../../preview/PreviewStage";
import { useSession } from "../../stores";

/** The floating subtitles: the last two lines and the alerts. */
export function OverlayPage() {
  const status = useSession((s) => s.state?.status ?? "idle");
  return (
    <PreviewStage kind="overlay">
      <section className="overlay-page" aria-label={translate("overlay.label")}>
        <div className="overlay-alert-area">
          <OverlayAlertCards />
          <NoticeStack placement="inline" />
        </div>
        {status === "idle" ? <p className="overlay-idle">{translate("overlay.idle")}</p> : <SubtitleLines limit={2} />}
      </section>
    </PreviewStage>
  );
}
