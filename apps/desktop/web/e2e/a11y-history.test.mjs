import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { openHarness } from "./harness.mjs";

const axeSource = readFileSync(fileURLToPath(new URL("../node_modules/axe-core/axe.min.js", import.meta.url)), "utf8");
const QUERY = "?lang=en&clean&platform=linux";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

/** Serious and critical axe findings on the page as it stands. */
async function seriousViolations(page) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ content: axeSource });
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).slice(0, 3).join(", ")}`);
}

const PAGES = [
  ["#/meetings", ".meeting-row"],
  ["#/meetings/meeting-1", ".transcript-line"],
  ["#/glossary", "tr.term-row"],
  ...["account", "general", "listen", "speak", "subtitles", "records", "devices", "hotkeys", "about"].map((s) => [`#/settings/${s}`, ".settings-row"]),
  ...["permissions", "device", "languages", "try", "connect"].map((s) => [`#/onboarding?step=${s}`, ".step-heading"]),
];

test("the history, glossary, settings and onboarding pages have no serious accessibility faults", async () => {
  const page = await h.page();
  const found = [];
  for (const [route, ready] of PAGES) {
    await page.goto(`${h.url}/${QUERY}${route}`);
    await page.locator(ready).first().waitFor();
    await page.waitForTimeout(150);
    for (const v of await seriousViolations(page)) found.push(`${route} ${v}`);
  }
  // Open states: the glossary's edit row and the transcript's delete dialog.
  await page.goto(`${h.url}/${QUERY}#/glossary`);
  await page.getByRole("button", { name: "Add term" }).click();
  for (const v of await seriousViolations(page)) found.push(`glossary edit ${v}`);
  await page.goto(`${h.url}/${QUERY}#/meetings/meeting-1`);
  await page.getByRole("button", { name: "Delete this meeting" }).click();
  await page.getByRole("dialog").waitFor();
  for (const v of await seriousViolations(page)) found.push(`delete dialog ${v}`);
  assert.deepEqual(found, []);
  await page.close();
});

test("settings and the glossary edit row work from the keyboard alone", async () => {
  const page = await h.page(`/${QUERY}#/glossary`);
  await page.locator("tr.term-row").first().waitFor();
  await page.getByRole("button", { name: "Add term" }).focus();
  await page.keyboard.press("Enter");
  await page.keyboard.type("lead time");
  await page.keyboard.press("Tab");
  await page.keyboard.type("交期");
  await page.keyboard.press("Enter");
  await page.getByText("Added “lead time”").waitFor();

  await page.goto(`${h.url}/${QUERY}#/settings/records`);
  const save = page.getByRole("switch", { name: "Save meeting transcripts" });
  await save.focus();
  await page.keyboard.press("Space");
  await page.waitForFunction(() => !document.querySelector('[role="switch"]').checked);
  assert.equal(await save.isChecked(), false);
  await page.close();
});
