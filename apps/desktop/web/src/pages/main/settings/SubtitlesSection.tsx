import { translate } from "../../../i18n/catalog";
import type { OverlayPolicy, Settings } from "../../../ipc";
import { Switch } from "../../../lib/Switch";
import { editSettings } from "../../../stores/actions";
import { Group, Row, SectionFrame } from "./layout";
import { autoHideOption } from "./settingsModel";

const POLICIES: readonly OverlayPolicy[] = ["auto", "manual", "never"];

export function SubtitlesSection({ settings }: { settings: Settings }) {
  const scale = settings.overlay.fontScale;
  return (
    <SectionFrame title={translate("settings.sections.subtitles")} description={translate("settings.subtitles.description")}>
      <Group title={translate("settings.subtitles.subtitlesGroup")}>
        <Row label={translate("settings.subtitles.show")} hint={translate("settings.subtitles.showHint")}>
          {({ labelId, hintId }) => (
            <Switch
              labelledBy={labelId}
              describedBy={hintId}
              checked={settings.defaultChannels.subtitles}
              onChange={(on) => void editSettings((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, subtitles: on } }))}
            />
          )}
        </Row>
      </Group>
      <Group title={translate("settings.subtitles.overlayGroup")}>
        <Row label={translate("settings.subtitles.overlayPolicy")} wide>
          {({ labelId }) => (
            <div role="radiogroup" aria-labelledby={labelId} className="radio-list">
              {POLICIES.map((policy) => (
                <label key={policy} className="radio-option">
                  <input
                    type="radio"
                    name="overlay-policy"
                    value={policy}
                    checked={settings.overlayPolicy === policy}
                    onChange={() => void editSettings((s) => ({ ...s, overlayPolicy: policy }))}
                  />
                  <span>
                    <span className="row-label">{translate(`settings.subtitles.overlayPolicies.${policy}`)}</span>
                    <span className="row-hint">{translate(`settings.subtitles.overlayPolicyHints.${policy}`)}</span>
                  </span>
                </label>
              ))}
            </div>
          )}
        </Row>
        <Row label={translate("settings.subtitles.hideWhenSharing")} hint={translate("settings.subtitles.hideWhenSharingHint")}>
          {({ labelId, hintId }) => (
            <Switch
              labelledBy={labelId}
              describedBy={hintId}
              checked={settings.overlay.hideWhileScreenSharing === true}
              onChange={(on) => void editSettings((s) => ({ ...s, overlay: { ...s.overlay, hideWhileScreenSharing: on } }))}
            />
          )}
        </Row>
        <Row label={translate("settings.subtitles.fontScale")}>
          {({ labelId }) => (
            <span className="slider-control">
              <span className="scale-small" aria-hidden="true">A</span>
              <input
                type="range"
                className="slider w160"
                min={0.8}
                max={1.6}
                step={0.1}
                aria-labelledby={labelId}
                value={scale}
                onChange={(e) => {
                  const value = Math.round(Number(e.target.value) * 10) / 10;
                  void editSettings((s) => ({ ...s, overlay: { ...s.overlay, fontScale: value } }));
                }}
              />
              <span className="scale-large" aria-hidden="true">A</span>
              <span className="mono slider-value">{translate("settings.subtitles.fontScaleValue", { n: scale.toFixed(1) })}</span>
            </span>
          )}
        </Row>
        <Row label={translate("settings.subtitles.autoHide")} hint={translate("settings.subtitles.autoHideHint")}>
          {({ labelId, hintId }) => (
            <select
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={autoHideOption(settings.overlay.autoHideControlsMs)}
              onChange={(e) => {
                const ms = Number(e.target.value);
                void editSettings((s) => ({ ...s, overlay: { ...s.overlay, autoHideControlsMs: ms } }));
              }}
            >
              {(["2000", "5000", "0"] as const).map((v) => (
                <option key={v} value={v}>
                  {translate(`settings.subtitles.autoHideOptions.${v}`)}
                </option>
              ))}
            </select>
          )}
        </Row>
      </Group>
      <div className="subtitle-preview" aria-hidden="true" style={{ "--overlay-scale": scale } as React.CSSProperties}>
        <span className="preview-label">{translate("settings.subtitles.preview")}</span>
        <span className="line-speaker">{translate("settings.subtitles.previewSpeaker")}</span>
        <span className="line-target">{translate("settings.subtitles.previewText")}</span>
        <span className="line-source">{translate("settings.subtitles.previewSource")}</span>
      </div>
    </SectionFrame>
  );
}
