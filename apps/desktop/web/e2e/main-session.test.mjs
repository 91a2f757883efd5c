import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const QUERY = "?lang=en&clean&platform=linux";

test("a meeting goes from Home through the live page to its ended page and notes", async () => {
  await h.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.url });
  const page = await h.page();
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.clock.install();
  await page.goto(`${h.url}/${QUERY}`);

  // Home: the meeting, languages and channels chosen here are what the session starts with.
  await page.getByRole("heading", { name: "Zoom meeting" }).waitFor();
  await page.getByRole("button", { name: "Change meeting" }).click();
  await page.getByRole("menuitemradio", { name: /Microsoft Teams/ }).click();
  await page.getByRole("heading", { name: /Teams meeting/ }).waitFor();
  await page.getByRole("button", { name: "Swap languages" }).click();
  await page.getByRole("button", { name: "I speak: English" }).waitFor();
  await page.locator(".chip", { hasText: "Listen" }).click();
  await page.getByRole("menuitemradio", { name: "Off" }).click();
  await page.locator(".chip", { hasText: "Listen" }).filter({ hasText: "Off" }).waitFor();
  await page.getByRole("heading", { name: "Recent meetings" }).waitFor();
  assert.equal(await page.locator(".recent-item").count(), 3);

  await page.getByTestId("home-start").click();
  await page.clock.runFor(800);
  await page.waitForFunction(() => location.hash === "#/live");
  await page.getByTestId("live-status").filter({ hasText: "Translating" }).waitFor();
  await page.getByRole("heading", { name: /Teams meeting/ }).waitFor();
  await page.getByRole("button", { name: /^Languages: I speak English, they speak/ }).waitFor();
  const listenOn = await page.locator(".controls-bar").evaluate((bar) => {
    const control = [...bar.querySelectorAll("input[role=switch], button")].find((b) => (b.closest("label")?.textContent ?? b.textContent).trim() === "Listen");
    return control.matches("input") ? control.checked : control.getAttribute("aria-pressed") === "true";
  });
  assert.equal(listenOn, false);

  // Partial lines settle into final and polished ones under the same id.
  await page.clock.runFor(2200);
  const partial = page.locator(".live-card[data-stability=partial]").first();
  await partial.waitFor();
  const id = await partial.getAttribute("data-segment-id");
  for (let i = 0; i < 40 && (await page.locator(`.live-card[data-segment-id="${id}"][data-stability=final]`).count()) === 0; i++) await page.clock.runFor(250);
  assert.equal(await page.locator(`.live-card[data-segment-id="${id}"]`).count(), 1);
  assert.equal(await page.locator(`.live-card[data-segment-id="${id}"] .typing`).count(), 0);
  for (let i = 0; i < 60 && (await page.locator(".live-card[data-polished=true]").count()) === 0; i++) await page.clock.runFor(500);
  const ids = await page.locator(".live-card").evaluateAll((cards) => cards.map((c) => c.dataset.segmentId));
  assert.equal(new Set(ids).size, ids.length);
  for (let i = 0; i < 60 && (await page.locator(".live-card .piece-term").count()) === 0; i++) await page.clock.runFor(500);
  assert.ok((await page.locator(".live-card .piece-term").count()) > 0);
  await page.getByText(/^\d+ speakers$/).waitFor();

  // Ending the session lands on the meeting's ended page, whose notes are written, copied and ticked off.
  await page.getByRole("button", { name: "End translation" }).click();
  await page.clock.runFor(600);
  await page.waitForFunction(() => /^#\/meetings\/[^/]+\/ended$/.test(location.hash));
  await page.getByText("Ended", { exact: false }).first().waitFor();
  await page.getByText("Writing, about 30 seconds").waitFor();
  await page.clock.runFor(10_000);
  await page.getByRole("button", { name: "Copy notes" }).click();
  await page.getByText("Notes copied").waitFor();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^# .*Teams/);
  assert.match(copied, /## To-dos\n- \[ \] Send the test report — You/);
  const todo = page.getByRole("checkbox", { name: "Send the test report" });
  await todo.check();
  assert.equal(await todo.isChecked(), true);
  await page.getByRole("button", { name: "Regenerate" }).click();
  await page.getByText("Writing, about 30 seconds").waitFor();
  await page.clock.runFor(5500);
  await page.getByRole("button", { name: "Copy notes" }).waitFor();

  // The ended page reopens after a restart until the user goes elsewhere.
  const ended = await page.evaluate(() => location.hash);
  await page.reload();
  await page.waitForFunction((hash) => location.hash === hash, ended);
  await page.getByRole("link", { name: /Back/ }).click();
  await page.waitForFunction(() => location.hash === "#/");
  await page.reload();
  await page.getByRole("heading", { name: /meeting/ }).first().waitFor();
  assert.equal(await page.evaluate(() => location.hash), "#/");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the setup checklist replaces the channel chips and blocks the start until the computer is ready", async () => {
  const page = await h.page(`/${QUERY}&setup=1`);
  const card = page.getByRole("region", { name: "Setup before you start" });
  await card.waitFor();
  await card.getByRole("heading", { name: /^Setup steps left: \d$/ }).waitFor();
  await card.getByRole("button", { name: "Allow" }).waitFor();
  assert.equal(await card.getByRole("button", { name: /Start translating/ }).isDisabled(), true);
  assert.equal(await card.locator(".chip").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("lines still being spoken show their typing dots without an animation that never ends", async () => {
  const page = await h.page(`/${QUERY}&session=live#/live`);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator(".live-card[data-stability=partial] .typing").first().waitFor();
  const endless = await page.evaluate(() =>
    document.getAnimations()
      .filter((a) => a.effect?.target instanceof Element && a.effect.target.closest(".live-page"))
      .filter((a) => !Number.isFinite(a.effect.getComputedTiming().endTime))
      .map((a) => `${a.animationName ?? "animation"} on ${a.effect.target.className}`),
  );
  assert.deepEqual(endless, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
