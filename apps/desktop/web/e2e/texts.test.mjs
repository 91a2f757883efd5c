import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const statusIn = async (lang) => {
  const page = await h.page(`/overlay.html?lang=${lang}&clean&session=live`);
  const status = page.locator(".overlay-status-text");
  await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  const value = { text: await status.textContent(), htmlLang: await page.evaluate(() => document.documentElement.lang) };
  await page.close();
  return value;
};

test("the settings' UI language switches the catalogue", async () => {
  const en = await statusIn("en");
  const ja = await statusIn("ja");
  assert.deepEqual(en, { text: "Translating", htmlLang: "en" });
  assert.equal(ja.htmlLang, "ja");
  assert.notEqual(ja.text, en.text);
});

test("platform variants fall back along their chain: Linux, then Windows, then the plain text", async () => {
  const label = async (platform) => {
    const page = await h.page(`/overlay.html?lang=en&clean&session=live&platform=${platform}`);
    await page.waitForFunction(() => window.__velmMock);
    await page.evaluate(() => window.__velmMock.raiseAlert("permissionMissing"));
    const value = await page.locator('.alert-card [data-action="openSystemSettings"]').textContent();
    await page.close();
    return value;
  };
  assert.equal(await label("windows"), "Open Windows Settings");
  assert.equal(await label("linux"), "Open sound settings");
  assert.equal(await label("macos"), "Open System Settings");
});
