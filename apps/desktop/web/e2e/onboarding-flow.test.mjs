import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const QUERY = "?lang=en&clean&platform=linux";

test("onboarding walks from the first step to the last and finishing lands on Home", async () => {
  const page = await h.page(`/${QUERY}&onboarding=1#/meetings`);
  // Setup not done: the window is sent to the guide.
  await page.waitForURL(/#\/onboarding/);
  const stepOf = page.locator(".step-of");
  await stepOf.filter({ hasText: "Step 1 of 5" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "Back" }).count(), 0, "no back link while setup is not done");
  await page.getByText("About 3 min left").waitFor();
  assert.equal(await page.locator(".step-rows .settings-row").count(), 1, "only the microphone is asked for");

  const next = page.getByRole("button", { name: "Continue" });
  await next.click();
  await stepOf.filter({ hasText: "Step 2 of 5" }).waitFor();
  assert.match(page.url(), /step=device/);
  // On Linux the program creates the two devices itself.
  await page.getByText(/Velmora Mic is installed|creates the two sound devices “Velmora Mic” and “Velmora Feed”/).waitFor();

  await next.click();
  await stepOf.filter({ hasText: "Step 3 of 5" }).waitFor();
  await page.getByRole("button", { name: "Swap languages" }).click();
  await page.getByRole("listitem").filter({ hasText: "English ⇄ 中文" }).waitFor();

  await next.click();
  await stepOf.filter({ hasText: "Step 4 of 5" }).waitFor();
  const hold = page.getByRole("button", { name: "Hold to talk" });
  await hold.focus();
  await page.keyboard.down("Space");
  await page.getByRole("button", { name: "Listening…" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Listening…" }).getAttribute("aria-pressed"), "true");
  await page.keyboard.up("Space");
  await page.getByRole("button", { name: "Hold to talk" }).waitFor();

  await next.click();
  await stepOf.filter({ hasText: "Step 5 of 5" }).waitFor();
  await page.getByText("About 1 min left").waitFor();
  // Zoom is in a call in the sample, so its tab is chosen and the virtual mic is in use there.
  assert.equal(await page.getByRole("tab", { name: "Zoom" }).getAttribute("aria-selected"), "true");
  await page.getByRole("tab", { name: "Teams" }).click();
  await page.getByRole("tabpanel", { name: "Teams" }).getByText("Velmora Mic", { exact: true }).first().waitFor();
  assert.equal(await page.getByRole("listitem").filter({ hasText: "Audio device" }).locator(".step-mark").textContent(), "✓");

  await page.getByRole("button", { name: "Finish setup" }).click();
  await page.waitForURL(/#\/$/);
  await page.reload();
  await page.waitForTimeout(300);
  assert.match(page.url(), /#\/$/, "setup stays done after a reload");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a single step opened after setup has a back link, and an unknown step shows the first", async () => {
  const page = await h.page(`/${QUERY}#/settings/devices`);
  await page.getByRole("heading", { name: "Audio & permissions", level: 1 }).waitFor();
  await page.goto(`${h.url}/${QUERY}#/onboarding?step=connect`);
  await page.locator(".step-of").filter({ hasText: "Step 5 of 5" }).waitFor();
  assert.equal(await page.getByRole("link", { name: "Back" }).getAttribute("href"), "#/settings/devices");
  await page.goto(`${h.url}/${QUERY}#/onboarding?step=nonsense`);
  await page.locator(".step-of").filter({ hasText: "Step 1 of 5" }).waitFor();
  await page.close();
});
