import { beforeEach, expect, it } from "vitest";
import { setUiLanguage, translate, UI_LANGUAGES } from "../i18n/catalog";
import { overridePlatform } from "../i18n/platform";
import type { Alert, AlertActionId, AlertKind } from "../ipc";
import { presentAlert } from "./present";

const alert = (kind: AlertKind, actions: AlertActionId[]): Alert => ({
  id: "a", kind, severity: "error", actions: actions.map((id, i) => ({ id, primary: i === 0 })), raisedAtUnixMs: 0,
});

beforeEach(() => {
  setUiLanguage("en");
  overridePlatform("windows");
});

it.each([
  [
    "a provider failure of the other side",
    alert({ kind: "providerFailed", provider: "gemini", stream: "them", code: "provider.network" }, ["restartTranslation", "openProviderSettings"]),
    null,
    ["Listen is temporarily unavailable", "Gemini failed: Network connection failed. Check your network.", ["Restart translation", "Open settings"]],
  ],
  [
    "a provider failure of the user's side",
    alert({ kind: "providerFailed", provider: "qwen", stream: "me", code: "provider.network" }, ["restartTranslation", "openProviderSettings"]),
    null,
    ["Speak is temporarily unavailable", "Qwen failed: Network connection failed. Check your network. Subtitles continue.", ["Restart translation", "Open settings"]],
  ],
  [
    "an unsupported language for the other side",
    alert({ kind: "providerFailed", provider: "qwen", stream: "them", code: "provider.unsupported" }, ["dismiss", "openProviderSettings"]),
    null,
    ["Listen does not support this language", "Qwen cannot translate the other side into your language with the current settings.", ["Got it", "Open settings"]],
  ],
  [
    "an unsupported language for the user's speech",
    alert({ kind: "providerFailed", provider: "openai", stream: "me", code: "provider.unsupported" }, ["dismiss", "openProviderSettings"]),
    null,
    ["Speak does not support this language", null, ["Got it", "Open settings"]],
  ],
  [
    "an unknown error code",
    alert({ kind: "audioDeviceFailed", code: "audio.no_such" }, ["restartTranslation", "dismiss"]),
    null,
    [null, "Subtitles for the other side keep going, but you can't hear or send translated speech for now. Something went wrong. Please try again.", ["Restart translation", "Got it"]],
  ],
  [
    "a stopped feed with the microphone named",
    alert({ kind: "virtualMicNotFed", appName: "Zoom" }, ["restartTranslation", "useRealMicrophone"]),
    "Jabra",
    ["The others cannot hear you", "Zoom is using Velmora Mic, but translation stopped and could not restart.", ["Restart translation", "Use Jabra"]],
  ],
  [
    "a wrong speaker with no app name",
    alert({ kind: "virtualMicFeedSelected", appName: "" }, ["dismiss"]),
    null,
    ["your meeting app is using the wrong speaker", null, ["Got it"]],
  ],
  [
    "a meeting record the database refused",
    alert({ kind: "meetingRecordFailed", code: "store.io" }, ["dismiss"]),
    null,
    ["This meeting won't be saved", "Translation continues, but this meeting won't be saved to Meetings. Reading or writing local data failed.", ["Got it"]],
  ],
  [
    "lines held until the store takes them",
    alert({ kind: "meetingHeld" }, ["dismiss"]),
    null,
    ["This meeting isn't saved yet", "Its lines are held until they can be written (for example, once the disk has space again), then saved to Meetings.", ["Got it"]],
  ],
  [
    "one held meeting saved at start",
    alert({ kind: "heldMeetingsSaved", meetings: 1 }, ["dismiss"]),
    null,
    ["Meeting saved", "A meeting that couldn't be saved last time is now in Meetings, with every line.", ["Got it"]],
  ],
  [
    "two held meetings saved at start",
    alert({ kind: "heldMeetingsSaved", meetings: 2 }, ["dismiss"]),
    null,
    ["Meetings saved", "2 meetings that couldn't be saved last time are now in Meetings, with every line.", ["Got it"]],
  ],
] as const)("presents %s", (_name, a, microphoneName, [title, body, labels]) => {
  const p = presentAlert(a, { microphoneName });
  if (title) expect(p.title).toBe(title);
  if (body) expect(p.body).toBe(body);
  expect(p.actions.map((x) => x.label)).toEqual(labels);
  expect(p.actions[0].primary).toBe(true);
});

it("marks only the stopped feed as critical and adds the named footnote and the lag", () => {
  const fed = presentAlert(alert({ kind: "virtualMicNotFed", appName: "Zoom" }, []), { microphoneName: "Jabra" });
  expect([fed.critical, fed.footnote]).toEqual([true, "With Jabra, the others hear your original voice."]);
  const plain = presentAlert(alert({ kind: "virtualMicNotFed", appName: "Zoom" }, []));
  expect(plain.footnote).toBe("With your real microphone, the others hear your original voice.");
  const fast = presentAlert(alert({ kind: "speakingTooFast", stream: "them", lagMs: 6240 }, ["dismiss"]));
  expect([fast.critical, fast.meta, fast.tone]).toEqual([false, "6.2 s", "neutral"]);
  const echo = presentAlert(alert({ kind: "echoDetected" }, ["dismiss", "keepContinuousSpeak"]));
  expect([echo.pushToTalkHint, echo.actions[0].label]).toEqual([true, "OK"]);
});

// The meeting side's subtitles stop with its provider: no text says they go on.
it("claims that subtitles continue only while the meeting side runs", () => {
  const failed = (stream: "me" | "them", code = "provider.network") =>
    alert({ kind: "providerFailed", provider: "gemini", stream, code }, ["restartTranslation", "openProviderSettings"]);
  expect(presentAlert(failed("me"), { meetingSideFailed: true }).body).toBe("Gemini failed: Network connection failed. Check your network.");
  // In every language exactly the last sentence goes, the same in both texts.
  for (const language of UI_LANGUAGES) {
    setUiLanguage(language);
    const full = presentAlert(failed("me")).body;
    const mended = presentAlert(failed("them")).body;
    expect(full.startsWith(mended) && mended.length < full.length, language).toBe(true);
    const claim = full.slice(mended.length).trim();
    const unsupported = translate("alerts.providerUnsupported.bodyThem", { provider: "Gemini" });
    expect(`${presentAlert(failed("them", "provider.unsupported")).body} ${claim}`.replace(/\s+/g, ""), language)
      .toBe(unsupported.replace(/\s+/g, ""));
  }
});
