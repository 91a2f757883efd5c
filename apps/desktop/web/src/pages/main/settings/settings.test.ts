import { describe, expect, it } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import { deviceCheckText } from "./DevicesSection";
import { autoHideOption, classifyShortcutKey, resolveSettingsSection, sameShortcut } from "./settingsModel";

const press = (code: string, mods: string[] = []) => ({
  code, ctrlKey: mods.includes("ctrl"), altKey: mods.includes("alt"), shiftKey: mods.includes("shift"), metaKey: mods.includes("meta"),
});

describe("shortcut keys", () => {
  it.each([
    [press("KeyK", ["ctrl", "shift"]), { kind: "done", shortcut: "Ctrl+Shift+K" }],
    [press("KeyT", ["meta", "alt"]), { kind: "done", shortcut: "Alt+Super+T" }],
    [press("ArrowUp", ["ctrl"]), { kind: "done", shortcut: "Ctrl+Up" }],
    [press("F13", ["alt"]), { kind: "done", shortcut: "Alt+F13" }],
    [press("KeyK", ["shift"]), { kind: "needsModifier" }],
    [press("AltLeft", ["alt"]), { kind: "partial", modifiers: ["Alt"] }],
    [press("CapsLock"), { kind: "partial", modifiers: [] }],
    [press("Escape"), { kind: "cancel" }],
    [press("Escape", ["ctrl"]), { kind: "unsupported" }],
    [press("NumpadAdd", ["ctrl"]), { kind: "unsupported" }],
    [press("F21", ["ctrl"]), { kind: "unsupported" }],
  ])("classifies %j", (key, outcome) => {
    expect(classifyShortcutKey(key)).toEqual(outcome);
  });

  it("compares shortcuts by key and modifier set, whatever the spelling", () => {
    expect(sameShortcut("Super+Alt+T", "Alt+Super+T")).toBe(true);
    expect(sameShortcut("cmd+option+t", "Alt+Super+T")).toBe(true);
    expect(sameShortcut("Control+M", "Ctrl+M")).toBe(true);
    expect(sameShortcut("Alt+T", "Alt+Super+T")).toBe(false);
    expect(sameShortcut("", "")).toBe(false);
  });
});

describe("settings sections", () => {
  it.each([
    [undefined, "general"], ["nonsense", "general"], ["update", "about"], ["permissions", "devices"], ["ai", "account"],
    ["glossary", "glossary"], ["hotkeys", "hotkeys"], ["toString", "general"],
  ])("resolves %s to %s", (param, section) => {
    expect(resolveSettingsSection(param)).toBe(section);
  });

  it("shows a stored auto-hide delay as the nearest option", () => {
    expect([3000, 3501, 0, -5, 5000].map(autoHideOption)).toEqual(["2000", "5000", "0", "0", "5000"]);
  });
});

it("names the meeting app by its role in a device check that names none", () => {
  setUiLanguage("en");
  expect(deviceCheckText({ state: "warning", name: null, detail: "virtualMic.notSelected" })).toBe(
    "The meeting app has not selected Velmora Mic, so others cannot hear the translation",
  );
  expect(deviceCheckText({ state: "ok", name: "Zoom", detail: "virtualMic.inUse" })).toBe("Zoom is using Velmora Mic");
  // A reader the sound server does not name is called by its role.
  expect(deviceCheckText({ state: "ok", name: null, detail: "virtualMic.inUse" })).toBe("The meeting app is using Velmora Mic");
  setUiLanguage("zh-CN");
});
