// Glossary terms, their queries and the CSV import.

export type GlossaryMode = "translate" | "keepOriginal";

export type GlossaryScope = "team" | "personal";

/** What the user edits on a term; the stored term adds its id and counters. */
interface GlossaryTermFields {
  source: string;
  target: string | null;
  mode: GlossaryMode;
  scope: GlossaryScope;
  sourceLang: string;
  targetLang: string;
}

export interface GlossaryTerm extends GlossaryTermFields {
  id: string;
  hitCount: number;
  lastHitUnixMs: number | null;
  createdAtUnixMs: number;
}

export interface GlossaryQuery {
  scope: GlossaryScope | null;
  search: string | null;
  sourceLang: string | null;
  targetLang: string | null;
}

export interface GlossaryTermInput extends GlossaryTermFields {
  id: string | null;
}

export interface ImportGlossaryRequest {
  csv: string;
  sourceLang: string;
  targetLang: string;
  scope: GlossaryScope;
}

export interface ImportResult {
  imported: number;
  skipped: number;
}
