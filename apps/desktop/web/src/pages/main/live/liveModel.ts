import type { Segment } from "../../../ipc";
import { usableHits } from "../../../lib/pieces";
import type { SystemLine } from "./systemLines";

export const WINDOW_ITEMS = 150;

export type StreamItem = { kind: "segment"; id: string; segment: Segment } | { kind: "system"; id: string; line: SystemLine };

// One item object per segment version, so a new event allocates only what changed.
const segmentItems = new WeakMap<Segment, StreamItem>();
function itemOf(segment: Segment): StreamItem {
  let item = segmentItems.get(segment);
  if (!item) segmentItems.set(segment, (item = { kind: "segment", id: segment.id, segment }));
  return item;
}

/** Segments in store order with each system line placed before the first segment that starts at or after it. */
export function mergeStream(segments: readonly Segment[], lines: readonly SystemLine[]): StreamItem[] {
  const sorted = [...lines].sort((a, b) => a.atMs - b.atMs);
  const items: StreamItem[] = [];
  let next = 0;
  for (const segment of segments) {
    while (next < sorted.length && segment.startMs >= sorted[next].atMs) {
      items.push({ kind: "system", id: sorted[next].id, line: sorted[next] });
      next++;
    }
    items.push(itemOf(segment));
  }
  for (; next < sorted.length; next++) items.push({ kind: "system", id: sorted[next].id, line: sorted[next] });
  return items;
}

/** The shown slice: the last WINDOW_ITEMS without an anchor, else from the anchor (or the start once it is gone). */
export function streamWindow(items: readonly StreamItem[], anchor: string | null): StreamItem[] {
  if (anchor === null) return items.slice(-WINDOW_ITEMS);
  const at = items.findIndex((i) => i.id === anchor);
  return items.slice(Math.max(0, at));
}

/** Distinct speakers of the other side, one for unlabelled lines when none have ids, plus the user. */
export function speakerCount(segments: readonly Segment[]): number {
  const ids = new Set<string>();
  let anonymous = false;
  let me = false;
  for (const s of segments) {
    if (s.stream === "me") me = true;
    else if (s.speaker?.id) ids.add(s.speaker.id);
    else anonymous = true;
  }
  return ids.size + (anonymous && ids.size === 0 ? 1 : 0) + (me ? 1 : 0);
}

/** Usable glossary hits per term, most first; ties keep the order of first appearance. */
export function termHitCounts(segments: readonly Segment[]): { termId: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const s of segments) {
    if (s.glossaryHits.length === 0) continue;
    for (const h of usableHits(s)) counts.set(h.termId, (counts.get(h.termId) ?? 0) + 1);
  }
  return [...counts].map(([termId, count]) => ({ termId, count })).sort((a, b) => b.count - a.count);
}
