import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

// The window manager holds Alt+Space, push-to-talk's default, as openbox and GNOME do.
const QUERY = "?lang=en&clean&platform=linux&taken=pushToTalk";
const TAKEN = "Alt+Space (Hold to talk) is taken by another program, so pressing it does nothing here.";

test("a shortcut another program holds is shown as taken until another one is chosen", async () => {
  const page = await h.page(`/${QUERY}#/`);
  const notice = page.getByTestId("shortcut-taken");
  await notice.filter({ hasText: TAKEN }).waitFor();

  await notice.getByRole("link", { name: "Change it in Settings › Shortcuts" }).click();
  const field = page.getByTestId("hotkey-pushToTalk");
  await field.waitFor();
  const warning = page.getByTestId("hotkey-taken-pushToTalk");
  assert.match(await warning.textContent(), /Another program uses this shortcut/);
  assert.equal(await field.getAttribute("aria-describedby"), await warning.getAttribute("id"));
  assert.equal(await page.getByTestId("hotkey-taken-pause").count(), 0, "only the refused action is marked");

  await field.click();
  await page.keyboard.press("Control+Alt+KeyK");
  await page.waitForFunction(() => document.querySelector('[data-testid="hotkey-pushToTalk"]').getAttribute("aria-pressed") === "false");
  assert.equal(await field.textContent(), "Ctrl+Alt+K");
  await warning.waitFor({ state: "detached" });

  await page.getByRole("navigation", { name: "Main navigation" }).getByRole("link", { name: "Home" }).click();
  await page.locator(".pair-row").waitFor();
  assert.equal(await page.getByTestId("shortcut-taken").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the live page's and the overlay's hold hints point to the button while the shortcut is taken", async () => {
  const page = await h.page(`/${QUERY}&session=live#/live`);
  const speak = page.getByTestId("live-speak");
  await speak.waitFor();
  assert.equal((await speak.textContent()).trim(), "Mora: hold this button");
  assert.match(await speak.getAttribute("title"), /another program uses Alt\+Space, so hold this button/);
  assert.deepEqual(page.errors, []);
  await page.close();

  const overlay = await h.page(`/overlay.html${QUERY}&session=live`);
  const pill = overlay.getByTestId("overlay-speak");
  await pill.filter({ hasText: "Hold this button" }).waitFor();
  assert.match(await pill.getAttribute("title"), /another program uses Alt\+Space/);
  assert.deepEqual(overlay.errors, []);
  await overlay.close();
});

test("onboarding's try step says the shortcut is taken", async () => {
  const page = await h.page(`/${QUERY}&onboarding=1#/onboarding?step=try`);
  await page.getByTestId("shortcut-taken").filter({ hasText: TAKEN }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});
