import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const QUERY = "?lang=en&clean&platform=linux";
const open = (page, section) => page.getByRole("navigation", { name: "Settings sections" }).getByRole("link", { name: section, exact: true }).click();

test("a change in each section is saved and still there after a reload", async () => {
  const page = await h.page(`/${QUERY}#/settings`);
  await page.getByRole("heading", { name: "General", level: 1 }).waitFor();

  await page.getByRole("button", { name: "I speak" }).click();
  await page.getByRole("searchbox", { name: "Search languages" }).fill("deutsch");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "I speak" }).filter({ hasText: "Deutsch" }).waitFor();

  await open(page, "Listen");
  await page.getByRole("switch", { name: "Turn on Listen when translation starts" }).uncheck();
  await page.getByRole("slider", { name: "Original volume" }).fill("35");

  await open(page, "Speak");
  await page.getByRole("radio", { name: "Always on" }).click();

  await open(page, "Subtitles & overlay");
  await page.getByRole("radio", { name: /^Never/ }).check();
  await page.getByRole("combobox", { name: "Hide controls when the pointer leaves" }).selectOption({ label: "Never" });

  await open(page, "Records & summaries");
  await page.getByRole("switch", { name: "Save meeting transcripts" }).uncheck();
  await page.getByRole("switch", { name: "Polish translations" }).check();

  await page.waitForFunction(() => sessionStorage.getItem("velm.preview.settings")?.includes('"polishEnabled":true'));
  await page.reload();
  await page
    .getByRole("switch", { name: "Save meeting transcripts" })
    .waitFor()
    .catch(async (error) => {
      throw new Error(`${error.message}\nat ${page.url()}: ${(await page.locator("body").innerText()).slice(0, 400)}`);
    });
  assert.equal(await page.getByRole("switch", { name: "Save meeting transcripts" }).isChecked(), false);
  assert.equal(await page.getByRole("switch", { name: "Polish translations" }).isChecked(), true);
  await open(page, "Subtitles & overlay");
  assert.equal(await page.getByRole("radio", { name: /^Never/ }).isChecked(), true);
  assert.equal(await page.getByRole("combobox", { name: "Hide controls when the pointer leaves" }).inputValue(), "0");
  await open(page, "Speak");
  assert.equal(await page.getByRole("radio", { name: "Always on" }).getAttribute("aria-checked"), "true");
  await open(page, "Listen");
  assert.equal(await page.getByRole("switch", { name: "Turn on Listen when translation starts" }).isChecked(), false);
  assert.equal(await page.getByRole("slider", { name: "Original volume" }).inputValue(), "35");
  await open(page, "General");
  assert.match(await page.getByRole("button", { name: "I speak" }).textContent(), /Deutsch/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the shortcut recorder saves, refuses and cancels as the keys say", async () => {
  const page = await h.page(`/${QUERY}#/settings/hotkeys`);
  const pause = page.getByTestId("hotkey-pause");
  await pause.waitFor();
  const pauseRow = page.locator(".settings-row").filter({ has: pause });
  assert.equal(await pauseRow.getByRole("button", { name: "Reset" }).count(), 0, "a default shortcut has no Reset");

  await pause.click();
  assert.equal(await pause.getAttribute("aria-pressed"), "true");
  assert.match(await pause.textContent(), /Press the new shortcut/);
  await page.keyboard.down("Alt");
  assert.match(await pause.textContent(), /^Alt…$/);
  await page.keyboard.up("Alt");
  await page.keyboard.press("Shift+K");
  await pauseRow.getByRole("alert").filter({ hasText: "Include Ctrl, Alt or Super" }).waitFor();
  // Super+Alt+T is recorded as Alt+Super+T, which toggleSession already holds.
  await page.keyboard.press("Meta+Alt+KeyT");
  await pauseRow.getByRole("alert").filter({ hasText: "Already used for “Start or end translation”" }).waitFor();
  await page.keyboard.press("Control+Shift+KeyK");
  await page.waitForFunction(() => document.querySelector('[data-testid="hotkey-pause"]').getAttribute("aria-pressed") === "false");
  assert.equal(await pause.textContent(), "Ctrl+Shift+K");
  assert.equal(await pauseRow.getByRole("alert").count(), 0);

  // Escape cancels a new recording; Reset brings the default back.
  await pause.click();
  await page.keyboard.press("Escape");
  assert.equal(await pause.getAttribute("aria-pressed"), "false");
  assert.equal(await pause.textContent(), "Ctrl+Shift+K");
  await page.reload();
  await pause.waitFor();
  assert.equal(await pause.textContent(), "Ctrl+Shift+K");
  await pauseRow.getByRole("button", { name: "Reset" }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="hotkey-pause"]').textContent === "Super+Alt+P");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("sections open by alias, voice consent asks first, and About drives the update", async () => {
  const page = await h.page(`/${QUERY}&update=ready#/settings/update`);
  await page.getByRole("heading", { name: "About", level: 1 }).waitFor();
  await page.getByText(/Version .* is downloaded and takes effect after a restart · No need to restart now/).waitFor();
  assert.equal(await page.getByRole("region", { name: "Software update" }).getByRole("button", { name: "Restart to update" }).isEnabled(), true);

  await page.goto(`${h.url}/${QUERY}#/settings/permissions`);
  await page.getByRole("heading", { name: "Audio & permissions", level: 1 }).waitFor();
  assert.equal(await page.getByRole("group", { name: "Permissions" }).or(page.getByRole("region", { name: "Permissions" })).locator(".settings-row").count(), 1);
  await page.getByText("WH-1000XM5 · no echo").waitFor();

  await page.goto(`${h.url}/${QUERY}#/settings/voice`);
  const voice = page.getByRole("switch", { name: "Use my voice" });
  // The sample user agreed a month ago; withdrawing goes back to a standard voice.
  assert.equal(await voice.isChecked(), true);
  await page.getByRole("button", { name: "Withdraw consent" }).click();
  await page.getByText("Consent withdrawn: using a standard voice").waitFor();
  assert.equal(await voice.isChecked(), false);

  const dialog = page.getByRole("dialog", { name: "Speak translations in your voice" });
  await voice.click();
  assert.equal(await dialog.getByRole("button", { name: "Agree and turn on" }).isDisabled(), true);
  await dialog.getByRole("button", { name: "Use a standard voice" }).click();
  assert.equal(await dialog.count(), 0);
  assert.equal(await voice.isChecked(), false);
  await voice.click();
  await dialog.getByRole("checkbox").check();
  await dialog.getByRole("button", { name: "Agree and turn on" }).click();
  await page.getByRole("button", { name: "Withdraw consent" }).waitFor();
  assert.equal(await voice.isChecked(), true);

  await page.goto(`${h.url}/${QUERY}#/settings/glossary`);
  await page.waitForURL(/#\/glossary$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
