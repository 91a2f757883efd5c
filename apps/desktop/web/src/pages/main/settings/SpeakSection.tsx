import { useState } from "react";
import { translate } from "../../../i18n/catalog";
import { formatMonthDay, formatShortcut } from "../../../i18n/format";
import type { Settings, SpeakMode } from "../../../ipc";
import { showToast } from "../../../stores/errors";
import { Dialog } from "../../../lib/Dialog";
import { Switch } from "../../../lib/Switch";
import { ShortcutTaken } from "../../../lib/ShortcutTaken";
import { editSettings } from "../../../stores/actions";
import { Group, Row, SectionFrame } from "./layout";

const SPEAK_MODES: readonly SpeakMode[] = ["pushToTalk", "continuous", "off"];

export function SpeakSection({ settings }: { settings: Settings }) {
  const [consentOpen, setConsentOpen] = useState(false);
  const consented = settings.voiceCloneConsentUnixMs !== null;
  const withdraw = async () => {
    if (await editSettings((s) => ({ ...s, voiceCloneEnabled: false, voiceCloneConsentUnixMs: null }))) showToast(translate("settings.speak.voice.withdrawn"));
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
                  onClick={() => void editSettings((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, speakMode: mode } }))}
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
      <ShortcutTaken actions={["pushToTalk"]} />
      <Group title={translate("settings.speak.voiceGroup")}>
        <Row label={translate("settings.speak.voice.enable")} hint={translate(consented ? "settings.speak.voice.enableHint" : "settings.speak.voice.standard")}>
          {({ labelId, hintId }) => (
            <Switch
              labelledBy={labelId}
              describedBy={hintId}
              checked={settings.voiceCloneEnabled && consented}
              onChange={(on) => (on && !consented ? setConsentOpen(true) : void editSettings((s) => ({ ...s, voiceCloneEnabled: on })))}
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
          void editSettings((s) => ({ ...s, voiceCloneEnabled: true, voiceCloneConsentUnixMs: Date.now() }));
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
