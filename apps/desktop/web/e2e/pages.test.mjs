import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { dist, openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

test("built pages carry no inline script or style", () => {
  for (const file of ["index.html", "overlay.html", "tray.html"]) {
    const html = readFileSync(`${dist}/${file}`, "utf8");
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, file);
    assert.doesNotMatch(html, /<style/i, file);
    assert.doesNotMatch(html, /\sstyle=/i, file);
    assert.match(html, /data-window="(main|overlay|tray)"/);
  }
});

test("main page starts a session and shows live lines from the scripted meeting", async () => {
  const page = await h.page();
  await page.clock.install();
  await page.goto(`${h.url}/?lang=en&clean&platform=linux`);
  await page.getByRole("button", { name: /Start translating/ }).click();
  await page.clock.runFor(800);
  await page.getByTestId("live-status").filter({ hasText: "Translating" }).waitFor();
  await page.clock.runFor(6000);
  const line = page.locator(".live-card").first();
  await line.waitFor();
  assert.ok((await line.locator(".live-source").textContent()).length > 0);
  assert.deepEqual(page.errors, []);
  assert.equal(await page.title(), "Velmora");
  await page.close();
});

test("overlay and tray pages join the meeting in progress", async () => {
  const overlay = await h.page("/overlay.html?lang=en&clean&platform=linux");
  await overlay.locator(".overlay-line").first().waitFor();
  assert.ok((await overlay.locator(".overlay-line").count()) <= 2);
  const tray = await h.page("/tray.html?lang=en&clean&platform=linux");
  await tray.locator("[data-tray-id='tray.status']").filter({ hasText: "Translating" }).waitFor();
  assert.deepEqual([...overlay.errors, ...tray.errors], []);
  await overlay.close();
  await tray.close();
});

test("push-to-talk held from the keyboard plays a line of the user's own speech", async () => {
  const page = await h.page();
  await page.clock.install();
  await page.goto(`${h.url}/overlay.html?lang=en&clean&session=live&platform=linux`);
  await page.locator(".overlay-subtitles").waitFor();
  const before = await page.locator(".overlay-line[data-stream='me']").count();
  await page.keyboard.down("Alt");
  await page.keyboard.down("Space");
  await page.clock.runFor(700);
  await page.keyboard.up("Space");
  await page.keyboard.up("Alt");
  await page.clock.runFor(300);
  await page.locator(".overlay-line.current[data-stream='me']").waitFor();
  assert.ok(before <= 2);
  await page.close();
});

test("the home chips keep icon, label and value apart at the main window's widths", async () => {
  const page = await h.page();
  for (const lang of ["en", "zh-CN", "de"]) {
    await page.goto(`${h.url}/?lang=${lang}&clean&platform=linux`);
    await page.locator(".chip .chip-value").first().waitFor();
    for (const width of [1280, 800, 400]) {
      await page.setViewportSize({ width, height: 800 });
      const overlaps = await page.$$eval(".chip", (chips) =>
        chips.flatMap((chip) => {
          const boxes = [...chip.children].map((c) => c.getBoundingClientRect());
          return boxes.slice(1).flatMap((box, i) => (box.left < boxes[i].right + 2 ? [chip.textContent] : []));
        }),
      );
      assert.deepEqual(overlaps, [], `${lang} at ${width} px`);
    }
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("an open menu whose entries grow is placed again inside the window", async () => {
  const page = await h.page();
  await page.setViewportSize({ width: 400, height: 600 });
  await page.goto(`${h.url}/?lang=en&clean&platform=linux&session=live#/live`);
  await page.getByTestId("live-output").click();
  const menu = page.locator("[role='menu']");
  await menu.waitFor();
  // A device with a long name arrives while the menu is open, as the device list refreshes then.
  const right = await menu.evaluate(async (el) => {
    const item = el.querySelector("[role^='menuitem']").cloneNode(true);
    item.textContent = "Headphones with a very long name from the sound server (USB Audio)";
    el.append(item);
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    return el.getBoundingClientRect().right;
  });
  assert.ok(right <= 400 - 8 + 0.5, `the menu ends at ${right} px`);
  assert.deepEqual(page.errors, []);
  await page.close();
});
