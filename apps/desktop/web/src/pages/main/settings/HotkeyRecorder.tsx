import { useEffect, useId, useRef, useState } from "react";
import { translate } from "../../../i18n/catalog";
import { formatShortcut } from "../../../i18n/format";
import { toAppError } from "../../../ipc/client";
import * as ipc from "../../../ipc";
import type { HotkeyAction, Hotkeys } from "../../../ipc";
import { errorText, reportError } from "../../../stores/errors";
import { setSettings } from "../../../stores/simple";
import { useShortcutTaken } from "../../../stores/hooks";
import { classifyShortcutKey, DEFAULT_SHORTCUTS, heldModifiers, HOTKEY_ORDER, sameShortcut } from "./settingsModel";

const suspend = (on: boolean) => ipc.suspendHotkeys(on).catch(reportError);

/** Records a new global shortcut for one action; the global shortcuts are off while it records. */
export function HotkeyRecorder({ action, hotkeys, labelledBy }: { action: HotkeyAction; hotkeys: Hotkeys; labelledBy: string }) {
  const [recording, setRecording] = useState(false);
  const [partial, setPartial] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const field = useRef<HTMLButtonElement>(null);
  const root = useRef<HTMLDivElement>(null);
  const errorId = useId();
  const shownId = useId();
  const recordingRef = useRef(false);
  recordingRef.current = recording;
  const savingRef = useRef(false);
  const current = hotkeys[action];
  const taken = useShortcutTaken(action);
  const takenId = useId();

  const stop = () => {
    if (!recordingRef.current) return;
    recordingRef.current = false;
    setRecording(false);
    setPartial([]);
    void suspend(false);
  };

  const start = () => {
    if (recording) return;
    setError(null);
    setPartial([]);
    setRecording(true);
    void suspend(true);
    field.current?.focus();
  };

  const save = async (shortcut: string | null) => {
    savingRef.current = true;
    setSaving(true);
    try {
      setSettings(await ipc.setHotkey({ action, shortcut }));
      setError(null);
      stop();
    } catch (thrown) {
      setError(errorText(toAppError(thrown)));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  // Latest values for the window listeners, which are attached once per recording.
  const latest = useRef({ current, hotkeys, save, stop });
  latest.current = { current, hotkeys, save, stop };

  useEffect(() => {
    if (!recording) return;
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (savingRef.current) return;
      const outcome = classifyShortcutKey(e);
      const { current: now, hotkeys: all, save: saveShortcut, stop: stopRecording } = latest.current;
      switch (outcome.kind) {
        case "cancel":
          setError(null);
          stopRecording();
          return;
        case "partial":
          setPartial(outcome.modifiers);
          return;
        case "needsModifier":
          setError(translate("settings.hotkeys.needsModifier"));
          return;
        case "unsupported":
          setError(translate("errors.hotkey.invalid"));
          return;
        case "done": {
          setPartial([]);
          if (sameShortcut(outcome.shortcut, now)) {
            setError(null);
            stopRecording();
            return;
          }
          const other = HOTKEY_ORDER.find((a) => a !== action && sameShortcut(outcome.shortcut, all[a]));
          if (other) {
            setError(translate("settings.hotkeys.duplicate", { action: translate(`settings.hotkeys.${other}`) }));
            return;
          }
          void saveShortcut(outcome.shortcut);
        }
      }
    };
    const onKeyUp = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      setPartial(heldModifiers(e));
    };
    const onBlur = () => latest.current.stop();
    const onPointer = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) latest.current.stop();
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    document.addEventListener("pointerdown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("pointerdown", onPointer, true);
    };
  }, [recording, action]);

  // Leaving the page while recording turns the global shortcuts back on.
  useEffect(() => () => {
    if (recordingRef.current) void suspend(false);
  }, []);

  let shown = formatShortcut(current);
  if (recording) shown = partial.length ? `${formatShortcut(partial.join("+"))}…` : translate("settings.hotkeys.recording");

  return (
    <div className="hotkey-recorder" ref={root}>
      <div className="hotkey-controls">
        {!recording && !sameShortcut(current, DEFAULT_SHORTCUTS[action]) && (
          <button type="button" className="btn small ghost" disabled={saving} onClick={() => void save(null)}>
            {translate("settings.hotkeys.reset")}
          </button>
        )}
        <button
          ref={field}
          type="button"
          className={`hotkey-field ${recording ? "recording" : ""}`}
          aria-labelledby={`${labelledBy} ${shownId}`}
          aria-describedby={error ? errorId : taken && !recording ? takenId : undefined}
          aria-pressed={recording}
          title={translate("settings.hotkeys.change")}
          data-testid={`hotkey-${action}`}
          onClick={start}
        >
          <kbd id={shownId} className="kbd">
            {shown}
          </kbd>
        </button>
      </div>
      {error && (
        <p id={errorId} className="field-error" role="alert">
          {error}
        </p>
      )}
      {!error && !recording && taken && (
        <p id={takenId} className="field-error" data-testid={`hotkey-taken-${action}`}>
          {translate("settings.hotkeys.taken")}
        </p>
      )}
    </div>
  );
}
