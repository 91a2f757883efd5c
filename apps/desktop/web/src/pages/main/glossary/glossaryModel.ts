import type { GlossaryMode, GlossaryScope, GlossaryTerm, LanguagePair } from "../../../ipc";

export type GlossaryTab = "all" | "team" | "personal";
export const GLOSSARY_TABS: readonly GlossaryTab[] = ["all", "team", "personal"];
export const ROWS_STEP = 100;

export interface Direction {
  from: string;
  to: string;
}

/** The two directions of the settings' pair, theirs-to-mine first; en and zh while settings are missing. */
export function directionsOf(pair: LanguagePair | null | undefined): [Direction, Direction] {
  const mine = pair?.mine ?? "zh";
  const theirs = pair?.theirs ?? "en";
  return [
    { from: theirs, to: mine },
    { from: mine, to: theirs },
  ];
}

export const directionKey = (d: Direction): string => `${d.from}>${d.to}`;

export const inDirection = (terms: readonly GlossaryTerm[], d: Direction): GlossaryTerm[] =>
  terms.filter((t) => t.sourceLang === d.from && t.targetLang === d.to);

export const inTab = (terms: readonly GlossaryTerm[], tab: GlossaryTab): GlossaryTerm[] =>
  tab === "all" ? [...terms] : terms.filter((t) => t.scope === tab);

export function matchesSearch(term: GlossaryTerm, search: string): boolean {
  const q = search.trim().toLowerCase();
  return !q || term.source.toLowerCase().includes(q) || (term.target ?? "").toLowerCase().includes(q);
}

export interface TermEdit {
  id: string | null;
  source: string;
  target: string;
  mode: GlossaryMode;
  scope: GlossaryScope;
}

export const scopeOfTab = (tab: GlossaryTab): GlossaryScope => (tab === "personal" ? "personal" : "team");

export const newEdit = (tab: GlossaryTab, source = ""): TermEdit => ({ id: null, source, target: "", mode: "translate", scope: scopeOfTab(tab) });

export const editOf = (t: GlossaryTerm): TermEdit => ({ id: t.id, source: t.source, target: t.target ?? "", mode: t.mode, scope: t.scope });

/** Which field blocks saving, or null when the edit can be saved. */
export function invalidField(edit: TermEdit): "source" | "target" | null {
  if (!edit.source.trim()) return "source";
  if (edit.mode !== "keepOriginal" && !edit.target.trim()) return "target";
  return null;
}
