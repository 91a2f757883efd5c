import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness, perfBudget } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const QUERY = "?lang=en&clean&platform=linux";

test("the meetings list pages through every meeting and searches them", async () => {
  const page = await h.page(`/${QUERY}#/meetings`);
  const rows = page.locator(".meeting-row");
  await rows.nth(49).waitFor();
  assert.equal(await rows.count(), 50);
  // The last group's count is left out while later rows exist.
  assert.equal(await page.locator("section.day-group").last().locator(".group-count").count(), 0);

  // Counted before the scroll: the page may load the next rows before a count taken after it.
  for (let shown = await rows.count(), i = 0; i < 10 && shown < 124; shown = await rows.count(), i++) {
    await page.locator(".list-edge-after .list-edge-marker").scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll(".meeting-row").length > n, shown);
  }
  assert.equal(await rows.count(), 124);
  assert.equal(await page.locator(".list-edge-after").count(), 0);
  assert.equal(await page.getByRole("heading", { name: /^Earlier/ }).locator(".group-count").textContent(), "120");

  const search = page.getByRole("searchbox", { name: "Search meetings" });
  await search.fill("stand-up 11");
  await page.waitForFunction(() => document.querySelectorAll(".meeting-row").length === 11);
  assert.match(await rows.first().textContent(), /^Stand-up 11(?!\d)/);
  await search.fill("no such meeting");
  await page.getByText("No matching meetings").waitFor();
  await search.fill("");
  await rows.nth(49).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Notes when the preview backend's replies (its 8 ms timers) fire, so the page's own share of a render can be told apart.
const noteReplies = () => {
  const plain = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms !== 8 || typeof fn !== "function") return plain.call(this, fn, ms, ...rest);
    return plain.call(this, (...a) => ((window.__lastReply = performance.now()), fn(...a)), ms, ...rest);
  };
};

/** Click to the first 100 lines drawn: in all, and after the last backend reply. */
const openAllDay = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const start = performance.now();
        const seen = () => {
          if (document.querySelectorAll(".transcript-line").length < 100) return requestAnimationFrame(seen);
          const drawn = performance.now();
          resolve({ total: drawn - start, page: drawn - window.__lastReply });
        };
        [...document.querySelectorAll(".meeting-row")].find((a) => a.textContent.includes("All-day workshop")).click();
        requestAnimationFrame(seen);
      }),
  );

/** A keystroke in the focused search field: input handled and the next frame drawn. */
const typeKey = (page, text) =>
  page.evaluate(
    (text) =>
      new Promise((resolve) => {
        const input = document.activeElement;
        const start = performance.now();
        input.addEventListener("input", () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start))), { once: true });
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      }),
    text,
  );

test("the 3,000-line meeting: views, search, speaker filter, export and a jump to a line", async () => {
  const page = await h.page();
  await page.addInitScript(noteReplies);
  const renders = [];
  for (let i = 0; i < 3; i++) {
    await page.goto(`${h.url}/${QUERY}#/meetings`);
    await page.getByRole("link", { name: /All-day workshop/ }).waitFor();
    renders.push(await openAllDay(page));
  }
  const lines = page.locator(".transcript-line");
  assert.equal(await lines.count(), 100);
  assert.match(await page.locator(".page-subtitle").textContent(), /Tencent Meeting · .* · 7 h 30 min · .* · 3 speakers/);

  const first = lines.first();
  const bothText = await first.textContent();
  await page.getByRole("radio", { name: "English" }).click();
  // A line of the others (English originals) keeps its original; the user's own lines show in translation.
  assert.equal(await first.locator(".line-source").count(), 0);
  assert.ok(bothText.includes(await first.locator(".line-target").textContent()));
  const mine = page.locator(".transcript-line.from-me").first();
  assert.match(await mine.locator("p").textContent(), /[A-Za-z]/);
  await page.getByRole("radio", { name: "Both" }).click();

  const search = page.getByRole("searchbox", { name: "Search transcript" });
  await search.focus();
  const keystrokes = [];
  for (const text of ["l", "la", "lau", "laun", "launc", "launch"]) keystrokes.push(await typeKey(page, text));
  await page.waitForFunction(() => document.querySelectorAll(".transcript-line mark").length > 0);
  const texts = await lines.allTextContents();
  assert.ok(texts.length > 0 && texts.every((t) => t.toLowerCase().includes("launch")));

  await page.getByRole("combobox", { name: "Filter by speaker" }).selectOption({ label: "Me" });
  // An empty list (while the filter is applied) also has no other speaker: wait for lines.
  await page.waitForFunction(() => {
    const speakers = [...document.querySelectorAll(".transcript-line .line-speaker")];
    return speakers.length > 0 && speakers.every((s) => s.textContent === "Me");
  });
  const speakers = await page.locator(".transcript-line .line-speaker").allTextContents();
  assert.ok(speakers.length > 0 && speakers.every((s) => s === "Me"), speakers.join(", "));
  await search.fill("");
  await page.getByRole("combobox", { name: "Filter by speaker" }).selectOption("all");

  await page.getByRole("button", { name: "Export" }).click();
  assert.equal(await page.getByRole("menuitem", { name: /Export as Word/ }).isDisabled(), true);
  await page.getByRole("menuitem", { name: "Export as Markdown" }).click();
  await page.getByText("Exported to Downloads").waitFor();

  // A note's reference to line 2,000 (start 1999 × 9 s) pages forward until the line is there, then centres it.
  await page.goto(`${h.url}/${QUERY}#/meetings/meeting-allday?at=${1999 * 9000}`);
  const focused = page.locator(".transcript-line.focused");
  await focused.waitFor();
  assert.equal(await focused.locator(".line-time").textContent(), "4:59:51");
  assert.ok((await lines.count()) <= 400);
  const box = await focused.boundingBox();
  const viewport = page.viewportSize();
  assert.ok(box.y > 0 && box.y + box.height < viewport.height, "the jumped-to line is in view");

  const best = (values) => Math.min(...values);
  const firstRender = best(renders.map((r) => r.page));
  const keystroke = best(keystrokes);
  console.log(
    `transcript of 3,000 lines: first render ${firstRender.toFixed(1)} ms after the data arrived ` +
      `(${best(renders.map((r) => r.total)).toFixed(1)} ms from the click), search keystroke ${keystroke.toFixed(1)} ms (best of runs)`,
  );
  assert.ok(firstRender < perfBudget(100), `first render ${firstRender} ms`);
  assert.ok(keystroke < perfBudget(100), `keystroke ${keystroke} ms`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("deleting a meeting asks first and returns to the list without it; an unknown id is not found", async () => {
  const page = await h.page(`/${QUERY}#/meetings/meeting-2`);
  await page.getByRole("heading", { name: "Pricing review" }).waitFor();
  await page.getByRole("button", { name: "Delete this meeting" }).click();
  const dialog = page.getByRole("dialog", { name: "Delete this meeting?" });
  await dialog.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await dialog.count(), 0);
  await page.getByRole("button", { name: "Delete this meeting" }).click();
  await dialog.getByRole("button", { name: "Delete meeting" }).click();
  await page.waitForURL(/#\/meetings$/);
  await page.locator(".meeting-row").first().waitFor();
  assert.equal(await page.getByRole("link", { name: /Pricing review/ }).count(), 0);

  await page.goto(`${h.url}/${QUERY}#/meetings/meeting-2`);
  await page.getByText("This meeting could not be found").waitFor();
  await page.close();
});
