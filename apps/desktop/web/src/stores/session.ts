import { createStore } from "zustand/vanilla";
import type { Levels, SessionMetrics, SessionSnapshot, SessionSnapshotReply, SessionStatus, Segment } from "../ipc";

export const MAX_SEGMENTS = 1000;

export const displayTarget = (segment: Segment): string => segment.polishedTarget ?? segment.targetText;

/** Leading UTF-16 code units that two texts share. */
export function commonPrefixLength(a: string, b: string): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}

/** Where a segment id sits, looked up from the end: updates nearly always hit the newest lines. */
function indexFromEnd(list: readonly Segment[], id: string): number {
  let at = list.length - 1;
  while (at >= 0 && list[at].id !== id) at--;
  return at;
}

/**
 * Replaces a segment with the same id in place, else appends it; re-sorts by start
 * time only when it arrived out of order; keeps the newest MAX_SEGMENTS.
 */
export function mergeSegment(list: readonly Segment[], segment: Segment, at = indexFromEnd(list, segment.id)): Segment[] {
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

/** The settled lengths after `segment` replaced `found`; the same object when nothing changed. */
function nextStableLength(stable: Record<string, number>, found: Segment | undefined, segment: Segment): Record<string, number> {
  if (segment.stability === "final") {
    if (!(segment.id in stable)) return stable;
    const rest = { ...stable };
    delete rest[segment.id];
    return rest;
  }
  const oldText = found ? displayTarget(found) : "";
  const newText = displayTarget(segment);
  const length = oldText === newText ? (stable[segment.id] ?? 0) : commonPrefixLength(oldText, newText);
  return stable[segment.id] === length ? stable : { ...stable, [segment.id]: length };
}

/** Applies segment events in their order as one store update, so the pages draw once for all of them. */
export function applySegments(events: readonly Segment[]): void {
  if (events.length === 0) return;
  sessionStore.setState((s) => {
    let segments = s.segments;
    let stableLength = s.stableLength;
    for (const segment of events) {
      const at = indexFromEnd(segments, segment.id);
      stableLength = nextStableLength(stableLength, at >= 0 ? segments[at] : undefined, segment);
      segments = mergeSegment(segments, segment, at);
    }
    return { segments, stableLength };
  });
}

export const applySegment = (segment: Segment): void => applySegments([segment]);

export const applyLevels = (levels: Levels): void => sessionStore.setState({ levels });
export const applyMetrics = (metrics: SessionMetrics): void => sessionStore.setState({ metrics });

export const isSessionActive = (state: SessionSnapshot | null | undefined): boolean =>
  state?.status === "live" || state?.status === "paused" || state?.status === "starting";

/**
 * The status to show for a session: a live session whose two sides have both
 * failed translates nothing, so it must not read "Translating". The session
 * itself stays live (the user still ends it or restarts translation).
 */
export function shownStatus(state: SessionSnapshot | null | undefined): SessionStatus {
  if (!state) return "idle";
  if (state.status === "live" && state.them.status === "failed" && state.me.status === "failed") return "error";
  return state.status;
}
