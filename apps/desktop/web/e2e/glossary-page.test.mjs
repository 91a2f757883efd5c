import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openHarness } from "./harness.mjs";

let h;
before(async () => (h = await openHarness()));
after(async () => h?.close());

const QUERY = "?lang=en&clean&platform=linux";
const rowOf = (page, source) => page.locator("tr.term-row").filter({ has: page.getByRole("cell", { name: source, exact: true }) });

test("glossary terms are added, validated, edited and deleted in place", async () => {
  const page = await h.page(`/${QUERY}#/glossary`);
  await page.locator("tr.term-row").first().waitFor();

  await page.getByRole("button", { name: "Add term" }).click();
  const source = page.getByRole("textbox", { name: "Source" });
  const target = page.getByRole("textbox", { name: "Translation" });
  assert.ok(await source.evaluate((el) => el === document.activeElement));
  await source.fill("tooling cost");
  await page.keyboard.press("Enter");
  // No translation in mode "Translate": the translation field takes the focus and nothing is sent.
  assert.ok(await target.evaluate((el) => el === document.activeElement));
  await page.getByRole("combobox", { name: "Handling" }).selectOption("keepOriginal");
  assert.equal(await target.isDisabled(), true);
  await page.getByRole("combobox", { name: "Handling" }).selectOption("translate");
  await target.fill("模具费");
  await page.keyboard.press("Enter");
  await page.getByText("Added “tooling cost”").waitFor();
  const row = rowOf(page, "tooling cost");
  await row.waitFor();
  assert.match(await row.textContent(), /模具费.*Translate.*Team.*Not used yet/);

  await row.getByRole("button", { name: "More actions: tooling cost" }).click();
  await page.getByRole("menuitem", { name: "Edit" }).click();
  await target.fill("工装费用");
  await page.getByRole("button", { name: "Save" }).click();
  await rowOf(page, "tooling cost").filter({ hasText: "工装费用" }).waitFor();
  assert.equal(await page.getByText(/^Added/).count(), 1, "an edit shows no added notice");

  await rowOf(page, "tooling cost").getByRole("button", { name: "More actions: tooling cost" }).click();
  await page.getByRole("menuitem", { name: "Delete" }).click();
  await page.getByText("Deleted “tooling cost”").waitFor();
  await page.waitForFunction(() => ![...document.querySelectorAll("tr.term-row")].some((r) => r.textContent.includes("tooling cost")));

  // The other direction holds none of these terms; the search narrows within the direction.
  await page.getByRole("combobox", { name: "Language pair" }).selectOption({ index: 1 });
  await page.getByText("No terms yet. Add one or import a CSV.").waitFor();
  await page.getByRole("combobox", { name: "Language pair" }).selectOption({ index: 0 });
  await page.getByRole("searchbox", { name: "Search terms" }).fill("zzz");
  await page.getByText("No matching terms").waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a CSV file with a byte-order mark, quoted fields and CRLF lines imports into Mine, twice over", async () => {
  const page = await h.page(`/${QUERY}#/glossary`);
  await page.locator("tr.term-row").first().waitFor();
  await page.getByRole("tab", { name: /^Mine/ }).click();
  const csv = '\uFEFFsource,target,mode\r\n"Acme, Inc.",爱克美\r\n"the ""core"" team",核心团队\r\nSKU,,keep\r\n';
  const file = { name: "terms.csv", mimeType: "text/csv", buffer: Buffer.from(csv, "utf8") };
  for (let round = 0; round < 2; round++) {
    await page.locator('input[type="file"]').setInputFiles(file);
    await page.getByText("Imported 3 terms").nth(round).waitFor();
  }
  for (const [term, shown] of [["Acme, Inc.", "爱克美"], ['the "core" team', "核心团队"], ["SKU", "Keep as is"]]) {
    const row = rowOf(page, term);
    await row.waitFor();
    assert.equal(await row.count(), 1, `${term} is imported once`);
    assert.match(await row.textContent(), new RegExp(`${shown}.*Mine`));
  }
  assert.equal(await rowOf(page, "source").count(), 0, "the header row is no term");
  assert.match(await page.getByRole("tab", { name: /^Mine/ }).textContent(), /5$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});
