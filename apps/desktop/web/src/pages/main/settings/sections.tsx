import { useState } from "react";
import { normalizeUiLanguage, translate, UI_LANGUAGES } from "../../../i18n/catalog";
import { formatMonthDay, formatShortcut } from "../../../i18n/format";
import type { OverlayPolicy, Settings, SpeakMode } from "../../../ipc/types";
import { useOutputDevices } from "../../../lib/outputDevices";
import { editSettings } from "../../../stores/actions";
import { showToast } from "../../../stores/errors";
import { Dialog, Switch } from "../meetings/ui";
import { Group, Row, SectionFrame } from "./layout";
import { LanguageField } from "./LanguageField";
import { autoHideOption } from "./settingsModel";
import { deviceCheckText } from "./system";

const edit = (mutate: (s: Settings) => Settings) => editSettings(mutate);

export function GeneralSection({ settings }: { settings: Settings }) {
  return (
    <SectionFrame title={translate("settings.sections.general")} description={translate("settings.general.description")}>
      <Group title={translate("settings.general.languagesGroup")}>
        {(["mine", "theirs"] as const).map((side) => (
          <Row key={side} label={translate(`settings.general.${side}`)} hint={translate(`settings.general.${side}Hint`)}>
            {({ labelId }) => (
              <LanguageField
                label={translate(`settings.general.${side}`)}
                labelId={labelId}
                value={settings.languages[side]}
                align="end"
                onPick={(code) => void edit((s) => ({ ...s, languages: { ...s.languages, [side]: code } }))}
              />
            )}
          </Row>
        ))}
      </Group>
      <Group title={translate("settings.general.interfaceGroup")}>
        <Row label={translate("settings.general.uiLanguage")}>
          {({ labelId }) => (
            <select aria-labelledby={labelId} value={normalizeUiLanguage(settings.uiLanguage)} onChange={(e) => void edit((s) => ({ ...s, uiLanguage: e.target.value }))}>
              {UI_LANGUAGES.map((code) => (
                <option key={code} value={code} lang={code}>
                  {translate(`uiLanguages.${code}`)}
                </option>
              ))}
            </select>
          )}
        </Row>
      </Group>
    </SectionFrame>
  );
}

export function ListenSection({ settings }: { settings: Settings }) {
  const devices = useOutputDevices();
  const volume = settings.defaultChannels.originalVolumePercent;
  const now = devices.output ? deviceCheckText(devices.output) : translate("settings.devices.checking");
  return (
    <SectionFrame title={translate("settings.sections.listen")} description={translate("settings.listen.description")}>
      <Group title={translate("settings.listen.defaultsGroup")}>
        <Row label={translate("settings.listen.enable")} hint={translate("settings.listen.enableHint")}>
          {({ labelId, hintId }) => (
            <Switch
              labelledBy={labelId}
              describedBy={hintId}
              checked={settings.defaultChannels.listen}
              onChange={(on) => void edit((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, listen: on } }))}
            />
          )}
        </Row>
        <Row label={translate("settings.listen.originalVolume")} hint={translate("settings.listen.originalVolumeHint")}>
          {({ labelId, hintId }) => (
            <span className="slider-control">
              <input
                type="range"
                className="slider w180"
                min={0}
                max={100}
                step={1}
                aria-labelledby={labelId}
                aria-describedby={hintId}
                value={volume}
                onChange={(e) => {
                  const percent = Number(e.target.value);
                  void edit((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, originalVolumePercent: percent } }));
                }}
              />
              <span className="mono slider-value">{volume}%</span>
            </span>
          )}
        </Row>
      </Group>
      <Group title={translate("settings.listen.voiceGroup")}>
        <Row label={translate("settings.listen.originalVoice")} hint={translate("settings.listen.originalVoiceHint")}>
          {({ labelId, hintId }) => (
            <Switch labelledBy={labelId} describedBy={hintId} checked={settings.listenOriginalVoice} onChange={(on) => void edit((s) => ({ ...s, listenOriginalVoice: on }))} />
          )}
        </Row>
      </Group>
      <Group title={translate("settings.listen.deviceGroup")}>
        <Row label={translate("settings.listen.output")} hint={`${translate("settings.listen.outputHint")} ${translate("settings.listen.outputNow", { status: now })}`}>
          {({ labelId, hintId }) => (
            <select
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={devices.value}
              onFocus={devices.refresh}
              onPointerDown={devices.refresh}
              onChange={(e) => void devices.pick(e.target.value)}
            >
              {devices.options.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          )}
        </Row>
      </Group>
    </SectionFrame>
  );
}

const SPEAK_MODES: readonly SpeakMode[] = ["pushToTalk", "continuous", "off"];

export function SpeakSection({ settings }: { settings: Settings }) {
  const [consentOpen, setConsentOpen] = useState(false);
  const consented = settings.voiceCloneConsentUnixMs !== null;
  const withdraw = async () => {
    if (await edit((s) => ({ ...s, voiceCloneEnabled: false, voiceCloneConsentUnixMs: null }))) showToast(translate("settings.speak.voice.withdrawn"));
  };
  return (
    <SectionFrame title={translate("settings.sections.speak")} description={translate("settings.speak.description")}>
      <Group title={translate("settings.speak.defaultsGroup")}>
        <Row label={translate("settings.speak.mode")} hint={translate("settings.speak.modeHint")}>
          {({ hintId }) => (
            <div role="radiogroup" className="segmented" aria-label={translate("settings.speak.mode")} aria-describedby={hintId}>
              {SPEAK_MODES.map((mode) => (
                <button
                  key={mode}
                  type="button"
                  role="radio"
                  aria-checked={settings.defaultChannels.speakMode === mode}
                  onClick={() => void edit((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, speakMode: mode } }))}
                >
                  {translate(`channels.speak.modes.${mode}`)}
                </button>
              ))}
            </div>
          )}
        </Row>
        <Row label={translate("settings.speak.pushToTalkKey")} hint={translate("settings.speak.pushToTalkKeyHint")}>
          {() => <kbd className="kbd">{formatShortcut(settings.hotkeys.pushToTalk)}</kbd>}
        </Row>
      </Group>
      <Group title={translate("settings.speak.voiceGroup")}>
        <Row label={translate("settings.speak.voice.enable")} hint={translate(consented ? "settings.speak.voice.enableHint" : "settings.speak.voice.standard")}>
          {({ labelId, hintId }) => (
            <Switch
              labelledBy={labelId}
              describedBy={hintId}
              checked={settings.voiceCloneEnabled && consented}
              onChange={(on) => (on && !consented ? setConsentOpen(true) : void edit((s) => ({ ...s, voiceCloneEnabled: on })))}
            />
          )}
        </Row>
        {consented && (
          <Row
            label={translate("settings.speak.voice.consentRow")}
            hint={translate("settings.speak.voice.consentedAt", { date: formatMonthDay(settings.voiceCloneConsentUnixMs ?? 0) })}
          >
            {({ hintId }) => (
              <button type="button" className="btn small" aria-describedby={hintId} onClick={() => void withdraw()}>
                {translate("settings.speak.voice.withdraw")}
              </button>
            )}
          </Row>
        )}
      </Group>
      <VoiceConsentDialog
        open={consentOpen}
        onClose={() => setConsentOpen(false)}
        onAgree={() => {
          setConsentOpen(false);
          void edit((s) => ({ ...s, voiceCloneEnabled: true, voiceCloneConsentUnixMs: Date.now() }));
        }}
      />
    </SectionFrame>
  );
}

/** Asks for consent before translations are spoken in the user's imitated voice; the box starts unticked each time. */
export function VoiceConsentDialog({ open, onClose, onAgree }: { open: boolean; onClose: () => void; onAgree: () => void }) {
  const [ticked, setTicked] = useState(false);
  const close = () => {
    setTicked(false);
    onClose();
  };
  return (
    <Dialog
      open={open}
      title={translate("settings.speak.voice.dialogTitle")}
      onClose={close}
      actions={
        <>
          <button type="button" className="btn" onClick={close}>
            {translate("settings.speak.voice.useStandard")}
          </button>
          <button
            type="button"
            className="btn primary"
            disabled={!ticked}
            onClick={() => {
              setTicked(false);
              onAgree();
            }}
          >
            {translate("settings.speak.voice.agreeAndEnable")}
          </button>
        </>
      }
    >
      <p>{translate("settings.speak.voice.dialogBody")}</p>
      <label className="consent-check">
        <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />
        <span>{translate("settings.speak.voice.consent")}</span>
      </label>
    </Dialog>
  );
}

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
              onChange={(on) => void edit((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, subtitles: on } }))}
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
                    onChange={() => void edit((s) => ({ ...s, overlayPolicy: policy }))}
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
              onChange={(on) => void edit((s) => ({ ...s, overlay: { ...s.overlay, hideWhileScreenSharing: on } }))}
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
                  void edit((s) => ({ ...s, overlay: { ...s.overlay, fontScale: value } }));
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
                void edit((s) => ({ ...s, overlay: { ...s.overlay, autoHideControlsMs: ms } }));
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

/** What is kept after a meeting: the transcripts and the polishing of final lines, the two settings behind this section. */
export function RecordsSection({ settings }: { settings: Settings }) {
  return (
    <SectionFrame title={translate("settings.sections.records")} description={translate("settings.records.description")}>
      <Group title={translate("settings.records.recordsGroup")}>
        <Row label={translate("settings.records.saveTranscripts")} hint={translate("settings.records.saveTranscriptsHint")}>
          {({ labelId, hintId }) => (
            <Switch labelledBy={labelId} describedBy={hintId} checked={settings.saveTranscripts} onChange={(on) => void edit((s) => ({ ...s, saveTranscripts: on }))} />
          )}
        </Row>
      </Group>
      <Group title={translate("settings.records.summaryGroup")}>
        <Row label={translate("settings.records.polish")} hint={translate("settings.records.polishHint")}>
          {({ labelId, hintId }) => (
            <Switch labelledBy={labelId} describedBy={hintId} checked={settings.polishEnabled} onChange={(on) => void edit((s) => ({ ...s, polishEnabled: on }))} />
          )}
        </Row>
      </Group>
    </SectionFrame>
  );
}
