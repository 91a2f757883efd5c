import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { bundleScript, openHarness } from "./harness.mjs";

let h;
let fixture;
before(async () => {
  h = await openHarness();
  fixture = await bundleScript({
    entry: new URL("./fixtures/longMeeting.tsx", import.meta.url),
    name: "longMeeting",
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
  });
});
after(async () => {
  await h?.close();
});

const STREAM_WINDOW = 150; // lines the live page draws while it follows
const KEPT = 1000; // lines the session store keeps

test("a day-long meeting keeps both pages' DOM bounded and the kept lines reachable in the live page", async () => {
  // The main page's styles make the layout the real one; the fixture draws its own pages over it.
  const page = await h.page("/?clean&lang=en#/meetings");
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.addScriptTag({ content: fixture });
  await page.evaluate(() => window.longMeeting.open());
  const drawn = () => page.evaluate(() => window.longMeeting.drawn());

  // Five minutes at 30 lines a minute a side, then the rest of an eight-hour day.
  await page.evaluate(() => window.longMeeting.speak(0, 300));
  const early = await drawn();
  const day = 8 * 60 * 60;
  await page.evaluate((to) => window.longMeeting.speak(300, to), day);
  const late = await drawn();
  assert.equal(early.cards.length, STREAM_WINDOW);
  assert.deepEqual(late.cards, Array.from({ length: STREAM_WINDOW }, (_, i) => (day - STREAM_WINDOW + i) % 2 === 0 ? `them-${day - STREAM_WINDOW + i}` : `me-${day - STREAM_WINDOW + i}`));
  assert.equal(late.live, early.live, "the live page's DOM grew");
  assert.equal(late.overlay, early.overlay, "the overlay's DOM grew");
  assert.match(late.overlayText, new RegExp(`Point ${day - 1} is done\\.`));

  // Scrolling up draws earlier lines without moving what the user reads, back to the first kept line.
  const stream = page.locator(".live-stream");
  await stream.evaluate((el) => el.scrollBy(0, -el.clientHeight));
  await page.getByRole("button", { name: "Jump to latest" }).waitFor();
  for (let shown = late.cards.length; shown < KEPT; ) {
    const before = await stream.evaluate((el) => {
      el.scrollTop = 0;
      const card = el.querySelector(".live-card");
      return { id: card.dataset.id, top: card.getBoundingClientRect().top };
    });
    await page.waitForFunction((count) => document.querySelectorAll(".live-host .live-card").length > count, shown);
    const now = await drawn();
    assert.ok(now.cards.length === Math.min(KEPT, shown + STREAM_WINDOW), `${now.cards.length} lines after ${shown}`);
    const top = await page.evaluate((id) => document.querySelector(`.live-host [data-id="${id}"]`).getBoundingClientRect().top, before.id);
    assert.ok(Math.abs(top - before.top) <= 1, `the line read moved from ${before.top} to ${top}`);
    shown = now.cards.length;
  }
  assert.equal((await drawn()).cards[0], `them-${day - KEPT}`);

  // Back to the newest lines: the window is the last lines again.
  await page.getByRole("button", { name: "Jump to latest" }).click();
  await page.waitForFunction((count) => document.querySelectorAll(".live-host .live-card").length === count, STREAM_WINDOW);
  assert.equal((await drawn()).live, late.live);
  assert.deepEqual(page.errors, []);
  await page.close();
});
