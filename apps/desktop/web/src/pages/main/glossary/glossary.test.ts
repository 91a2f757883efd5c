import { describe, expect, it } from "vitest";
import type { GlossaryTerm } from "../../../ipc";
import { directionsOf, inDirection, inTab, invalidField, matchesSearch, newEdit } from "./glossaryModel";

const term = (over: Partial<GlossaryTerm>): GlossaryTerm => ({
  id: "t", source: "launch plan", target: "发布计划", mode: "translate", scope: "team", sourceLang: "en", targetLang: "zh",
  hitCount: 0, lastHitUnixMs: null, createdAtUnixMs: 0, ...over,
});

describe("glossary filters", () => {
  it("offers theirs-to-mine first and keeps a term to its own direction", () => {
    const [first, second] = directionsOf({ mine: "zh", theirs: "en" });
    expect([first, second]).toEqual([{ from: "en", to: "zh" }, { from: "zh", to: "en" }]);
    const reverse = term({ id: "r", sourceLang: "zh", targetLang: "en" });
    expect(inDirection([term({}), reverse], first).map((t) => t.id)).toEqual(["t"]);
    expect(inDirection([term({}), reverse], second).map((t) => t.id)).toEqual(["r"]);
    expect(directionsOf(null)[0]).toEqual({ from: "en", to: "zh" });
  });

  it("filters by tab and searches source and target, case-folded", () => {
    const terms = [term({ id: "a" }), term({ id: "b", scope: "personal", source: "SKU", target: null, mode: "keepOriginal" })];
    expect(inTab(terms, "personal").map((t) => t.id)).toEqual(["b"]);
    expect(inTab(terms, "all")).toHaveLength(2);
    expect(terms.filter((t) => matchesSearch(t, "  sku ")).map((t) => t.id)).toEqual(["b"]);
    expect(terms.filter((t) => matchesSearch(t, "发布")).map((t) => t.id)).toEqual(["a"]);
  });

  it("needs a source, and a target unless the term is kept as is", () => {
    expect(invalidField({ ...newEdit("all"), source: "  " })).toBe("source");
    expect(invalidField({ ...newEdit("all"), source: "SKU" })).toBe("target");
    expect(invalidField({ ...newEdit("all"), source: "SKU", mode: "keepOriginal" })).toBeNull();
    expect(newEdit("personal").scope).toBe("personal");
  });
});
