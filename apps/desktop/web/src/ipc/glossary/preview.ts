// The preview's glossary: sample terms, the list filter, edits, the CSV import and the
// hits that the scripted lines place.
import { arg, fail, type Handlers } from "../../preview/backend";
import { sampleGlossary } from "../../preview/samples";
import type { GlossaryHit } from "../session/types";
import type * as T from "./types";

export class GlossaryPreview {
  terms: T.GlossaryTerm[];
  private termCounter = 100;

  constructor(now: number) {
    this.terms = sampleGlossary(now);
  }

  find(id: string): T.GlossaryTerm | undefined {
    return this.terms.find((t) => t.id === id);
  }

  /** Marks where glossary targets occur in a translation and counts the hits on the terms. */
  placeHits(text: string): GlossaryHit[] {
    const hits: GlossaryHit[] = [];
    for (const term of this.terms) {
      const shown = term.target ?? term.source;
      const at = text.indexOf(shown);
      if (at < 0) continue;
      hits.push({ termId: term.id, start: at, end: at + shown.length });
      term.hitCount += 1;
      term.lastHitUnixMs = Date.now();
    }
    return hits.sort((a, b) => a.start - b.start);
  }

  list(q: T.GlossaryQuery): T.GlossaryTerm[] {
    const search = (q.search ?? "").trim().toLowerCase();
    return this.terms
      .filter((t) => (q.scope === null || t.scope === q.scope) && (q.sourceLang === null || t.sourceLang === q.sourceLang) && (q.targetLang === null || t.targetLang === q.targetLang))
      .filter((t) => !search || t.source.toLowerCase().includes(search) || (t.target ?? "").toLowerCase().includes(search))
      .sort((a, b) => b.hitCount - a.hitCount || a.source.localeCompare(b.source));
  }

  upsert(input: T.GlossaryTermInput): T.GlossaryTerm {
    const source = input.source.trim();
    const target = input.target?.trim() || null;
    if (!source) throw fail("invalid_argument", "glossary source is empty");
    if (input.mode === "translate" && !target) throw fail("invalid_argument", "glossary target is empty");
    const existing = this.terms.find((t) => t.id === input.id);
    const term: T.GlossaryTerm = {
      id: existing?.id ?? `term-${++this.termCounter}`, source, target, mode: input.mode, scope: input.scope,
      sourceLang: input.sourceLang, targetLang: input.targetLang, hitCount: existing?.hitCount ?? 0,
      lastHitUnixMs: existing?.lastHitUnixMs ?? null, createdAtUnixMs: existing?.createdAtUnixMs ?? Date.now(),
    };
    this.terms = existing ? this.terms.map((t) => (t.id === term.id ? term : t)) : [...this.terms, term];
    return term;
  }

  importCsv(request: T.ImportGlossaryRequest): T.ImportResult {
    let imported = 0;
    let skipped = 0;
    const rows = parseCsvRows(request.csv).filter((row) => row.length > 1 || row[0].trim() !== "");
    rows.forEach((row, index) => {
      const cells = row.map((c) => c.trim());
      if (index === 0 && cells[0].toLowerCase() === "source") return;
      if (!cells[0]) {
        skipped++;
        return;
      }
      const target = cells[1] || null;
      const modeWord = (cells[2] ?? "").toLowerCase();
      const keep = !target || ["keep", "keeporiginal", "不翻译"].includes(modeWord);
      const scopeWord = (cells[3] ?? "").toLowerCase();
      const scope = ["team", "团队"].includes(scopeWord) ? "team" : ["personal", "我的"].includes(scopeWord) ? "personal" : request.scope;
      const existing = this.terms.find((t) => t.scope === scope && t.sourceLang === request.sourceLang && t.targetLang === request.targetLang && t.source.toLowerCase() === cells[0].toLowerCase());
      this.upsert({ id: existing?.id ?? null, source: cells[0], target: keep ? null : target, mode: keep ? "keepOriginal" : "translate", scope, sourceLang: request.sourceLang, targetLang: request.targetLang });
      imported++;
    });
    return { imported, skipped };
  }

  handlers() {
    return {
      list_glossary: (a) => this.list(arg(a, "request")),
      upsert_glossary_term: (a) => this.upsert(arg(a, "request")),
      delete_glossary_term: (a) => {
        this.terms = this.terms.filter((t) => t.id !== a.id);
        return null;
      },
      import_glossary_csv: (a) => this.importCsv(arg(a, "request")),
    } satisfies Handlers;
  }
}

/** The glossary import's CSV grammar: quoted stretches anywhere in a cell, "" inside quotes, CR dropped outside quotes. */
function parseCsvRows(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      if (ch !== '"') cell += ch;
      else if (text[i + 1] === '"') (cell += '"'), i++;
      else quoted = false;
    } else if (ch === '"') quoted = true;
    else if (ch === ",") (row.push(cell), (cell = ""));
    else if (ch === "\n") (row.push(cell), rows.push(row), (row = []), (cell = ""));
    else if (ch !== "\r") cell += ch;
  }
  if (cell !== "" || row.length > 0) (row.push(cell), rows.push(row));
  return rows;
}
