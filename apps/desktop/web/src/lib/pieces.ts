import type { GlossaryHit, Segment } from "../ipc";
import { displayTarget } from "../stores/session";

export interface TextPiece {
  text: string;
  start: number;
  termId: string | null;
  changing: boolean;
}

/** Hits that lie inside the shown translation (UTF-16 offsets). */
export const usableHits = (segment: Segment): GlossaryHit[] => {
  const length = displayTarget(segment).length;
  return segment.glossaryHits.filter((h) => h.start >= 0 && h.start < h.end && h.end <= length);
};

/**
 * Cuts a translation into glossary, settled and still-changing pieces. Hits are
 * taken by start; one that overlaps an earlier accepted hit, is empty or runs past
 * the text is dropped. `settled` null means all of it is settled.
 */
export function textPieces(text: string, hits: readonly GlossaryHit[], settled: number | null): TextPiece[] {
  const bounds = new Set<number>([0, text.length]);
  const accepted: GlossaryHit[] = [];
  let end = 0;
  for (const hit of [...hits].sort((a, b) => a.start - b.start)) {
    if (hit.start < end || hit.start >= hit.end || hit.end > text.length || hit.start < 0) continue;
    accepted.push(hit);
    bounds.add(hit.start).add(hit.end);
    end = hit.end;
  }
  const settledAt = settled === null ? text.length : Math.min(Math.max(settled, 0), text.length);
  bounds.add(settledAt);
  const sorted = [...bounds].sort((a, b) => a - b);
  const pieces: TextPiece[] = [];
  for (let i = 0; i + 1 < sorted.length; i++) {
    const [from, to] = [sorted[i], sorted[i + 1]];
    const hit = accepted.find((h) => h.start <= from && to <= h.end);
    pieces.push({ text: text.slice(from, to), start: from, termId: hit?.termId ?? null, changing: from >= settledAt });
  }
  return pieces;
}

/** The pieces of a segment's shown translation; partial lines use the store's settled length. */
export function segmentPieces(segment: Segment, stableLength: Readonly<Record<string, number>>): TextPiece[] {
  const settled = segment.stability === "final" ? null : (stableLength[segment.id] ?? 0);
  return textPieces(displayTarget(segment), usableHits(segment), settled);
}

/** Splits text into plain and matched runs of the trimmed, case-folded query, left to right without overlaps. */
export function highlight(text: string, query: string): { text: string; match: boolean }[] {
  const q = query.trim().toLowerCase();
  if (!q) return [{ text, match: false }];
  const lower = text.toLowerCase();
  const out: { text: string; match: boolean }[] = [];
  let from = 0;
  for (let at = lower.indexOf(q); at >= 0; at = lower.indexOf(q, at + q.length)) {
    if (at > from) out.push({ text: text.slice(from, at), match: false });
    out.push({ text: text.slice(at, at + q.length), match: true });
    from = at + q.length;
  }
  if (from < text.length) out.push({ text: text.slice(from), match: false });
  return out;
}
