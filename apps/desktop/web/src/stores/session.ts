import { createStore } from "zustand/vanilla";
import type { Levels, SessionMetrics, SessionSnapshot, SessionSnapshotReply, Segment } from "../ipc";

export const MAX_SEGMENTS = 1000;

export const displayTarget = (segment: Segment): string => segment.polishedTarget ?? segment.targetText;

/** Leading UTF-16 code units that two texts share. */
export function commonPrefixLength(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

/**
 * Replaces a segment with the same id in place, else appends it; re-sorts by start
 * time only when it arrived out of order; keeps the newest MAX_SEGMENTS.
 */
export function mergeSegment(list: readonly Segment[], segment: Segment): Segment[] {
  const at = list.findIndex((s) => s.id === segment.id);
  let next: Segment[];
  if (at >= 0) {
    next = list.slice();
    next[at] = segment;
  } else {
    next = [...list, segment];
    const last = list[list.length - 1];
    if (last && (last.startMs ?? 0) > segment.startMs) {
      next.sort((a, b) => a.startMs - b.startMs);
    }
  }
  return next.length > MAX_SEGMENTS ? next.slice(next.length - MAX_SEGMENTS) : next;
}

export interface SessionStoreState {
  ready: boolean;
  state: SessionSnapshot | null;
  segments: Segment[];
  /** For segments still partial: how much of the shown translation did not change in the last update. */
  stableLength: Record<string, number>;
  metrics: SessionMetrics | null;
  levels: Levels | null;
}

export const sessionStore = createStore<SessionStoreState>(() => ({
  ready: false,
  state: null,
  segments: [],
  stableLength: {},
  metrics: null,
  levels: null,
}));

/** The reply fills only what no event has filled yet; segments already received stay as they are. */
export function applySnapshot(reply: SessionSnapshotReply): void {
  sessionStore.setState((s) => {
    let segments = s.segments;
    const known = new Set(segments.map((seg) => seg.id));
    for (const segment of reply.recentSegments) {
      if (known.has(segment.id)) continue;
      segments = mergeSegment(segments, segment);
      known.add(segment.id);
    }
    return { ready: true, segments, state: s.state ?? reply.state, metrics: s.metrics ?? reply.metrics };
  });
}

/** A new, different start time means a new session went live: its lines replace the old session's. */
export function applyState(snapshot: SessionSnapshot): void {
  sessionStore.setState((s) => {
    const started = snapshot.startedAtUnixMs;
    if (s.state && started !== null && started !== s.state.startedAtUnixMs) {
      return { state: snapshot, segments: [], stableLength: {} };
    }
    return { state: snapshot };
  });
}

export function applySegment(segment: Segment): void {
  sessionStore.setState((s) => {
    const found = s.segments.find((x) => x.id === segment.id);
    const stableLength = { ...s.stableLength };
    if (segment.stability === "final") {
      delete stableLength[segment.id];
    } else {
      const oldText = found ? displayTarget(found) : "";
      const newText = displayTarget(segment);
      stableLength[segment.id] =
        oldText === newText ? (s.stableLength[segment.id] ?? 0) : commonPrefixLength(oldText, newText);
    }
    return { segments: mergeSegment(s.segments, segment), stableLength };
  });
}

export const applyLevels = (levels: Levels): void => sessionStore.setState({ levels });
export const applyMetrics = (metrics: SessionMetrics): void => sessionStore.setState({ metrics });

export const isSessionActive = (state: SessionSnapshot | null | undefined): boolean =>
  state?.status === "live" || state?.status === "paused" || state?.status === "starting";
