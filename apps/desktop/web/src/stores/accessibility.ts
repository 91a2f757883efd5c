import type { AccessibilityPrefs } from "../ipc";

const CLASSES: [keyof AccessibilityPrefs, string][] = [
  ["reduceTransparency", "reduce-transparency"],
  ["increaseContrast", "increase-contrast"],
  ["reduceMotion", "reduce-motion"],
];

/** The accessibility state lives only as classes on the document's root element. */
export function applyAccessibility(prefs: AccessibilityPrefs): void {
  const root = document.documentElement.classList;
  for (const [field, name] of CLASSES) root.toggle(name, prefs[field]);
}

export function currentAccessibility(): AccessibilityPrefs {
  const root = document.documentElement.classList;
  return {
    reduceTransparency: root.contains("reduce-transparency"),
    increaseContrast: root.contains("increase-contrast"),
    reduceMotion: root.contains("reduce-motion"),
  };
}

export function guessAccessibility(): AccessibilityPrefs {
  const query = (q: string) => (typeof window.matchMedia === "function" ? window.matchMedia(q).matches : false);
  return {
    reduceTransparency: query("(prefers-reduced-transparency: reduce)"),
    increaseContrast: query("(prefers-contrast: more)"),
    reduceMotion: query("(prefers-reduced-motion: reduce)"),
  };
}
