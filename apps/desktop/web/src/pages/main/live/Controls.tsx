import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { translate } from "../../../i18n/catalog";
import { formatShortcut } from "../../../i18n/format";
import * as ipc from "../../../ipc";
import type { SessionSnapshot, SpeakMode } from "../../../ipc";
import { endSession, setOriginalVolumePercent, setSpeakMode, toggleListen, togglePause } from "../../../lib/channels";
import { useHoldToTalk } from "../../../lib/holdToTalk";
import { useOutputDevices } from "../../../lib/outputDevices";
import { Switch } from "../../../lib/Switch";
import { Kbd, Template } from "../../../lib/Template";
import { reportError, settingsStore, useSession, useSettings, useShortcutTaken } from "../../../stores";
import { Icon } from "../../../lib/icons";
import { Menu } from "../shell/Menu";

const DEFAULT_PTT = "Alt+Space";
const DEFAULT_MIC = "Ctrl+Alt+M";

// The latest speak mode other than "off" seen during this run, so turning Speak back on restores it.
let lastSpeakMode: SpeakMode | null = null;
export function noteSpeakMode(mode: SpeakMode): void {
  if (mode !== "off") lastSpeakMode = mode;
}

function nextSpeakMode(current: SpeakMode): SpeakMode {
  if (current !== "off") return "off";
  if (lastSpeakMode) return lastSpeakMode;
  return settingsStore.getState().settings?.defaultChannels.speakMode === "pushToTalk" ? "pushToTalk" : "continuous";
}

function Balance() {
  const original = useSession((s) => s.state?.channels.originalVolumePercent ?? 100);
  const translated = 100 - original;
  return (
    <div className="balance">
      <span className="small">{translate("live.controls.translated")}</span>
      <input
        type="range"
        min={0}
        max={100}
        value={translated}
        aria-label={translate("live.controls.balance")}
        aria-valuetext={translate("live.controls.balanceValue", { translated, original })}
        onChange={(e) => setOriginalVolumePercent(100 - Number(e.target.value))}
      />
      <span className="small">{translate("live.controls.original")} {original}%</span>
    </div>
  );
}


function PlaybackButton({ compact }: { compact: boolean }) {
  const devices = useOutputDevices();
  const option = devices.options.find((o) => o.value === devices.value);
  const name = option && option.value !== "" ? option.label : translate("settings.listen.outputSystemPlain");
  const label = translate("live.controls.outputValue", { name });
  return (
    <Menu
      label={translate("settings.listen.output")}
      onOpen={devices.refresh}
      entries={devices.options.map((o) => ({ kind: "item", key: o.value || "system", label: o.label, checked: o.value === devices.value, onSelect: () => void devices.pick(o.value) }))}
      trigger={(p) => (
        <button type="button" className={`btn icon-text${compact ? " compact" : ""}`} aria-label={label} title={label} data-testid="live-output" {...p}>
          <Icon name={devices.output?.detail === "output.headphones" ? "headphones" : "speaker"} />
          <Icon name="chevron" size={12} />
        </button>
      )}
    />
  );
}

function MicButton({ state }: { state: SessionSnapshot }) {
  const key = formatShortcut(useSettings((s) => s.settings?.hotkeys.toggleMic) ?? DEFAULT_MIC);
  const muted = state.channels.micMuted;
  return (
    <button
      type="button"
      className="btn icon-text"
      aria-pressed={muted}
      aria-label={translate("channels.mic.mute")}
      title={translate(muted ? "channels.mic.mutedHint" : "channels.mic.onHint", { key })}
      onClick={() => ipc.setChannel({ subtitles: null, listen: null, speakMode: null, micMuted: !muted }).catch(reportError)}
    >
      <Icon name={muted ? "micOff" : "mic"} />
    </button>
  );
}

function SpeakSplit({ state }: { state: SessionSnapshot }) {
  const key = formatShortcut(useSettings((s) => s.settings?.hotkeys.pushToTalk) ?? DEFAULT_PTT);
  // Another program holds the shortcut: pressing it does nothing, so the hint points to the button.
  const taken = useShortcutTaken("pushToTalk");
  const mode = state.channels.speakMode;
  const muted = state.channels.micMuted;
  const hold = useHoldToTalk(
    mode === "pushToTalk" && state.status === "live" && !muted,
    (pressed) => void ipc.setPushToTalk(pressed).catch(reportError),
    () => setSpeakMode(nextSpeakMode(mode)),
  );
  const text =
    mode === "pushToTalk" ? (
      taken ? translate("channels.speak.toggleHoldButton") : <Template textKey="channels.speak.toggleHold" parts={{ key: <Kbd>{key}</Kbd> }} />
    ) : (
      translate(mode === "continuous" ? "channels.speak.toggleOn" : "channels.speak.toggleOff")
    );
  const tip = muted
    ? translate("channels.speak.mutedHint")
    : translate(mode === "pushToTalk" ? (taken ? "channels.speak.toggleHoldTakenHint" : "channels.speak.toggleHoldHint") : mode === "continuous" ? "channels.speak.toggleOnHint" : "channels.speak.toggleOffHint", { key });
  const modeText = (m: SpeakMode) => translate(`channels.speak.modes.${m}`);
  return (
    <div className="split">
      <button type="button" className="btn split-main" disabled={muted} aria-pressed={mode !== "off"} title={tip} data-testid="live-speak" {...hold}>
        {text}
      </button>
      <Menu
        label={translate("channels.speak.modeGroup")}
        align="end"
        entries={(["continuous", "pushToTalk", "off"] as SpeakMode[]).map((m) => ({
          kind: "item",
          key: m,
          label: m === "pushToTalk" ? <>{modeText(m)} <Kbd>{key}</Kbd></> : modeText(m),
          detail: translate(`channels.speak.modeDetails.${m}`, { key }),
          checked: mode === m,
          onSelect: () => setSpeakMode(m),
        }))}
        trigger={(p) => (
          <button type="button" className="btn split-chevron" data-testid="live-speak-mode" disabled={muted} aria-label={translate("channels.speak.modeMenu")} title={translate("channels.speak.modeMenu")} {...p}>
            <Icon name="chevron" size={12} />
          </button>
        )}
      />
    </div>
  );
}

function SessionButtons({ state, showPopOut }: { state: SessionSnapshot; showPopOut: boolean }) {
  const canPause = state.status === "live" || state.status === "paused";
  return (
    <>
      {showPopOut && (
        <button type="button" className="btn icon-text pop-out" aria-pressed={state.overlayVisible} onClick={() => ipc.setOverlayVisible(!state.overlayVisible).catch(reportError)}>
          <Icon name="popOut" /> <span className="collapsible">{translate("live.popOut")}</span>
        </button>
      )}
      <button type="button" className="btn" disabled={!canPause} onClick={togglePause}>
        <Icon name={state.status === "paused" ? "play" : "pause"} /> {translate(state.status === "paused" ? "live.resume" : "live.pause")}
      </button>
      <button type="button" className="btn primary" disabled={state.status === "stopping"} onClick={endSession}>
        {translate("session.end")}
      </button>
    </>
  );
}

/** The session's controls; the full bar in wide windows while it fits, else the two-row compact bar. */
export const ControlsBar = memo(function ControlsBar({ state, wide }: { state: SessionSnapshot; wide: boolean }) {
  const policy = useSettings((s) => s.settings?.overlayPolicy ?? "auto");
  const bar = useRef<HTMLDivElement>(null);
  const [needed, setNeeded] = useState<number | null>(null);
  const full = wide && needed === null;
  const listenLabel = translate("channels.listen.label");
  const showPopOut = policy !== "never";

  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || !full) return;
    if (el.scrollWidth > el.clientWidth + 1) setNeeded(el.scrollWidth);
  });
  useEffect(() => {
    const el = bar.current;
    if (!el) return;
    const observer = new ResizeObserver(() => {
      if (needed !== null && el.clientWidth >= needed) setNeeded(null);
      else if (needed === null && el.scrollWidth > el.clientWidth + 1) setNeeded(el.scrollWidth);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [needed]);

  useEffect(() => noteSpeakMode(state.channels.speakMode), [state.channels.speakMode]);

  if (full) {
    return (
      <div className="controls-bar full" role="group" aria-label={translate("live.controls.label")} ref={bar}>
        <label className="listen-switch">
          <Switch checked={state.channels.listen} onChange={toggleListen} />
          <span>{listenLabel}</span>
        </label>
        <Balance />
        <PlaybackButton compact={false} />
        <span className="divider" />
        <MicButton state={state} />
        <SpeakSplit state={state} />
        <span className="fill" />
        <SessionButtons state={state} showPopOut={showPopOut} />
      </div>
    );
  }
  return (
    <div className="controls-bar compact" role="group" aria-label={translate("live.controls.label")} ref={bar}>
      <div className="controls-row">
        <button type="button" className="btn" aria-pressed={state.channels.listen} onClick={toggleListen}>
          {listenLabel}
        </button>
        <PlaybackButton compact />
        <MicButton state={state} />
        <SpeakSplit state={state} />
      </div>
      <div className="controls-row">
        <Balance />
        <SessionButtons state={state} showPopOut={showPopOut} />
      </div>
    </div>
  );
});
