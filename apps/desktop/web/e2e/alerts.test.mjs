import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

const en = JSON.parse(readFileSync(new URL("../src/i18n/locales/en.json", import.meta.url), "utf8"));
const text = (key) => key.split(".").reduce((node, step) => node?.[step], en);

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

// Title, first words of the body and the action labels each kind is presented with (Windows texts).
const EXPECTED = {
  screenShareStarted: ["alerts.screenShareStarted.title", "The subtitle overlay", ["Hide overlay while sharing", "Move to another display", "Keep showing"]],
  virtualMicNotFed: ["alerts.virtualMicNotFed.title", "Zoom is using Velmora Mic", ["Restart translation", "Use my real microphone"]],
  virtualMicNotSelected: ["alerts.virtualMicNotSelected.title", "Zoom’s microphone", ["How to set it up", "Got it"]],
  virtualMicFeedSelected: [null, "Zoom's speaker is set to Velmora Feed (do not select)", ["Got it"]],
  driverNotInstalled: [null, "Speak needs Velmora Mic", ["How to install", "Got it"]],
  permissionMissing: ["alerts.permissionMissing.microphone.title", "Microphone permission is needed to translate what you say: in Windows Settings", ["Open Windows Settings", "How to set it up"]],
  speakingTooFast: ["alerts.speakingTooFast.titleMe", "Others hear your translation", ["Got it"]],
  echoDetected: ["alerts.echoDetected.title", "The microphone picked up", ["OK", "Keep always on"]],
  providerFailed: ["alerts.providerFailed.titleThem", "OpenAI failed: Network connection failed. Check your network.", ["Restart translation", "Open settings"]],
  providerNotConfigured: ["alerts.providerNotConfigured.title", "Add a key", ["Open settings", "Got it"]],
  audioDeviceFailed: ["alerts.audioDeviceFailed.title", "Subtitles for the other side keep going", ["Restart translation", "Got it"]],
  meetingCaptureFailed: [null, "The other side's subtitles", ["Restart translation", "Got it"]],
  meetingRecordFailed: ["alerts.meetingRecordFailed.title", "Translation continues, but this meeting won't be saved to Meetings.", ["Got it"]],
  meetingHeld: ["alerts.meetingHeld.title", "Its lines are held until they can be written", ["Got it"]],
  heldMeetingsSaved: ["alerts.heldMeetingsSaved.titleOne", "A meeting that couldn't be saved last time is now in Meetings", ["Got it"]],
  heldMeetingsLost: ["alerts.heldMeetingsLost.title", "The file that held the lines", ["Got it"]],
};

test("every alert kind is presented with its title, body and actions, and an action clears it", async () => {
  const page = await h.page("/overlay.html?lang=en&clean&platform=windows&session=live&scene=mockup");
  await page.waitForFunction(() => window.__velmMock);
  const kinds = await page.evaluate(() => [...window.__velmMock.alertKinds]);
  assert.deepEqual(kinds.sort(), Object.keys(EXPECTED).sort());
  for (const kind of kinds) {
    const [titleKey, body, actions] = EXPECTED[kind];
    const id = await page.evaluate((k) => window.__velmMock.raiseAlert(k).id, kind);
    const card = page.locator(`[data-alert-id="${id}"]`);
    await card.waitFor();
    if (titleKey) assert.equal(await card.locator("strong").textContent(), text(titleKey));
    assert.ok((await card.locator(".alert-card-body").textContent()).startsWith(body), kind);
    assert.deepEqual(await card.locator("button").allTextContents(), actions, kind);
    await card.locator("button").last().click();
    await card.waitFor({ state: "detached" });
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a critical alert opens a dialog in the main window that Escape cannot close", async () => {
  const page = await h.page("/?lang=en&clean&alert=virtualMicNotFed");
  const dialog = page.getByRole("alertdialog");
  await dialog.waitFor();
  assert.equal(await dialog.locator("h2").textContent(), "The others cannot hear you");
  assert.equal(await page.locator(".corner-alerts").count(), 0);
  await page.keyboard.press("Escape");
  await page.waitForTimeout(100);
  assert.equal(await dialog.count(), 1);
  await dialog.getByRole("button", { name: "Restart translation" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.close();
});

test("the alert option raises its alert shortly after start", async () => {
  // The exact 600 ms delay is checked on fake timers in the unit tests; here the page's clock runs freely.
  const page = await h.page("/overlay.html?lang=en&clean&alert=speakingTooFast");
  await page.locator('.alert-card[data-kind="speakingTooFast"] .alert-meta').filter({ hasText: "6.2 s" }).waitFor();
  await page.close();
});
