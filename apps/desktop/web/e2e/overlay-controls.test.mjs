import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

test("the overlay shows the newest two lines, one while an alert shows, and hides its controls after the set time", async () => {
  const page = await h.page();
  await page.setViewportSize({ width: 820, height: 600 });
  await page.clock.install();
  await page.goto(`${h.url}/overlay.html?lang=en&clean&session=live&platform=linux`);
  await page.locator(".overlay-line").first().waitFor();
  await page.clock.runFor(3000);
  assert.equal(await page.locator(".overlay-line").count(), 2);
  assert.equal(await page.locator(".overlay-line.current").count(), 1);

  const bar = page.getByRole("region", { name: "Subtitle overlay" });
  await page.mouse.move(5, 5);
  await page.clock.runFor(2100);
  await page.locator(".overlay-bar[data-controls=hidden]").waitFor();
  // The fade runs on the browser's own clock.
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".overlay-bottom")).opacity === "0");
  assert.equal(await page.locator(".overlay-bottom").evaluate((row) => getComputedStyle(row).pointerEvents), "none");

  // The pointer resting on the bar keeps them; Tab into a hidden row shows it.
  await bar.hover({ position: { x: 300, y: 60 } });
  await page.locator(".overlay-bar[data-controls=shown]").waitFor();
  await page.clock.runFor(5000);
  assert.equal(await bar.getAttribute("data-controls"), "shown");
  await page.mouse.move(5, 5);
  await page.clock.runFor(2100);
  await page.locator(".overlay-bar[data-controls=hidden]").waitFor();
  await page.getByRole("button", { name: "Subtitle settings" }).focus();
  await page.locator(".overlay-bar[data-controls=shown]").waitFor();

  await page.evaluate(() => window.__velmMock.raiseAlert("echoDetected"));
  await page.locator(".overlay-alert-area .alert-card").waitFor();
  assert.equal(await page.locator(".overlay-line").count(), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("Listen, Speak and End drive the session from the overlay, and the text size is stored", async () => {
  const page = await h.page();
  await page.clock.install();
  await page.goto(`${h.url}/overlay.html?lang=en&clean&session=live&platform=linux&controls=shown`);
  const listen = page.locator(".overlay-bottom .pill", { hasText: "Listen" });
  await listen.waitFor();
  const before = await listen.getAttribute("aria-pressed");
  await listen.click();
  await page.waitForFunction((b) => document.querySelector(".overlay-bottom .pill").getAttribute("aria-pressed") !== b, before);

  const speak = page.getByTestId("overlay-speak");
  const speakText = await speak.textContent();
  await speak.click();
  await page.waitForFunction((t) => document.querySelector("[data-testid=overlay-speak]").textContent !== t, speakText);

  await page.getByRole("button", { name: "Subtitle settings" }).click();
  await page.getByRole("radio", { name: "L" }).click();
  await page.waitForFunction(() => document.querySelector(".overlay-bar").style.getPropertyValue("--s") === "1.2");
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("dialog", { name: "Subtitle settings" }).count(), 0);

  await page.getByRole("button", { name: "End translation" }).click();
  await page.getByTestId("overlay-status").filter({ hasText: "Ending…" }).waitFor();
  // Once the session is over the program hides the overlay window (the preview draws it hidden).
  await page.clock.runFor(600);
  await page.locator(".stage-hidden").waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});
