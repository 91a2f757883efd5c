import { useEffect, useState } from "react";
import { translate } from "../i18n/catalog";
import { isNative, loadRuntime } from "../ipc/client";
import { applyAccessibility, currentAccessibility } from "../stores/accessibility";
import type { AccessibilityPrefs } from "../ipc";
import type { MockControls } from "./runtime";

const PREFS: [keyof AccessibilityPrefs, string][] = [
  ["reduceTransparency", "dev.reduceTransparency"],
  ["increaseContrast", "dev.increaseContrast"],
  ["reduceMotion", "dev.reduceMotion"],
];

/** Shortcuts between the preview's windows, alert triggers and accessibility switches; never inside the program. */
export function DevPanel() {
  const [controls, setControls] = useState<MockControls | null>(null);
  const [open, setOpen] = useState(false);
  const [prefs, setPrefs] = useState<AccessibilityPrefs | null>(null);
  const hidden = isNative() || new URLSearchParams(window.location.search).has("clean");

  useEffect(() => {
    if (hidden) return;
    loadRuntime().then(
      (rt) => {
        const c = (rt as { controls?: MockControls }).controls;
        if (c) setControls(c);
        else console.warn("[dev] mock controls unavailable");
      },
      () => console.warn("[dev] mock controls unavailable"),
    );
  }, [hidden]);

  if (hidden || !controls) return null;
  const flip = (field: keyof AccessibilityPrefs) => {
    const next = { ...currentAccessibility(), [field]: !currentAccessibility()[field] };
    applyAccessibility(next);
    setPrefs(next);
    controls.setAccessibility(next);
  };
  const shown = prefs ?? currentAccessibility();
  return (
    <div className="dev-panel" aria-label={translate("dev.panel")}>
      <button type="button" className="dev-toggle" onClick={() => setOpen(!open)} aria-expanded={open}>
        DEV
      </button>
      {open && (
        <div className="dev-body">
          <h3>{translate("dev.windows")}</h3>
          <nav>
            <a href="/">main</a> <a href="/overlay.html">overlay</a> <a href="/tray.html">tray</a>
          </nav>
          <h3>{translate("dev.raiseAlert")}</h3>
          <div className="dev-alerts">
            {controls.alertKinds.map((kind) => (
              <button type="button" key={kind} onClick={() => controls.raiseAlert(kind)}>
                {kind}
              </button>
            ))}
          </div>
          <h3>{translate("dev.accessibility")}</h3>
          {PREFS.map(([field, key]) => (
            <label key={field}>
              <input type="checkbox" checked={shown[field]} onChange={() => flip(field)} /> {translate(key)}
            </label>
          ))}
        </div>
      )}
    </div>
  );
}
