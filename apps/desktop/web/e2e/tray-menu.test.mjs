import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const row = (page, name) => page.locator(`[data-tray-id="tray.${name}"]`);

test("the tray menu follows the session and its entries drive it", async () => {
  const page = await h.page();
  await page.clock.install();
  await page.goto(`${h.url}/tray.html?lang=en&clean&session=idle&platform=linux`);
  await row(page, "status").filter({ hasText: "Velmora · Translation service is working" }).waitFor();
  await row(page, "meeting").filter({ hasText: /^Zoom meeting · in a call for \d+ min$/ }).waitFor();
  assert.match(await row(page, "start").textContent(), /Start translating.*Super\+Alt\+T/);
  assert.match(await row(page, "mine").textContent(), /^I speak · /);

  await row(page, "start").click();
  await page.clock.runFor(800);
  await row(page, "status").filter({ hasText: /Zoom meeting · Translating \d\d:\d\d/ }).waitFor();
  await row(page, "pause").click();
  await row(page, "status").filter({ hasText: "Paused" }).waitFor();
  await row(page, "pause").filter({ hasText: "Resume translation" }).click();
  await row(page, "status").filter({ hasText: "Translating" }).waitFor();

  const listen = row(page, "listen");
  const listenBefore = await listen.getAttribute("aria-pressed");
  await listen.click();
  await page.waitForFunction((b) => document.querySelector('[data-tray-id="tray.listen"]').getAttribute("aria-pressed") !== b, listenBefore);
  await row(page, "mic").click();
  await row(page, "mic").and(page.locator("[aria-pressed=false]")).waitFor();
  assert.equal(await row(page, "speak").getAttribute("aria-disabled"), "true");
  await row(page, "mic").click();

  await row(page, "theirs").click();
  await row(page, "theirs.ja").click();
  await row(page, "theirs").filter({ hasText: "They speak · 日本語" }).waitFor();

  await page.evaluate(() => window.__velmMock.raiseAlert("providerFailed"));
  await row(page, "warning").waitFor();
  assert.match(await row(page, "warning").getAttribute("class"), /icon-status(Unavailable|PartiallyAvailable)/);

  await row(page, "stop").click();
  await page.clock.runFor(600);
  await row(page, "start").waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a start refused by the program shows as the warning row until the next start", async () => {
  const page = await h.page(`/tray.html?lang=en&clean&session=idle&platform=linux&update=mandatory`);
  await row(page, "start").click();
  await row(page, "warning").waitFor();
  assert.match(await row(page, "warning").textContent(), /update/i);
  assert.equal(await page.locator(".notice").count(), 0);
  await page.close();
});
