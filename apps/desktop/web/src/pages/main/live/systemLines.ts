import { createStore } from "zustand/vanilla";
import type { LanguagePair, SessionSnapshot, SpeakMode } from "../../../ipc";
import { sessionStore } from "../../../stores";

export type SystemEvent =
  | { kind: "paused" }
  | { kind: "resumed" }
  | { kind: "speakMode"; mode: SpeakMode }
  | { kind: "listen"; on: boolean }
  | { kind: "languages"; pair: LanguagePair };

export interface SystemLine {
  id: string;
  atMs: number;
  event: SystemEvent;
}

/** The user's own changes during the session, stamped with the time since it went live. */
export const systemLineStore = createStore<{ startedAt: number | null; lines: SystemLine[] }>(() => ({ startedAt: null, lines: [] }));

let counter = 0;

/** What changed between two snapshots of the same session, as system-line events. */
export function snapshotChanges(before: SessionSnapshot, after: SessionSnapshot): SystemEvent[] {
  const events: SystemEvent[] = [];
  if (before.status === "live" && after.status === "paused") events.push({ kind: "paused" });
  if (before.status === "paused" && after.status === "live") events.push({ kind: "resumed" });
  if (before.channels.speakMode !== after.channels.speakMode) events.push({ kind: "speakMode", mode: after.channels.speakMode });
  if (before.channels.listen !== after.channels.listen) events.push({ kind: "listen", on: after.channels.listen });
  if (before.languages.mine !== after.languages.mine || before.languages.theirs !== after.languages.theirs) {
    events.push({ kind: "languages", pair: { ...after.languages } });
  }
  return events;
}

export function recordSnapshot(previous: SessionSnapshot | null, next: SessionSnapshot, now: number): void {
  const started = next.startedAtUnixMs;
  let { startedAt, lines } = systemLineStore.getState();
  if (started !== null && started !== startedAt) {
    startedAt = started;
    lines = [];
  }
  if (previous && startedAt !== null && previous.startedAtUnixMs === startedAt) {
    const atMs = Math.max(0, now - startedAt);
    const added = snapshotChanges(previous, next).map((event) => ({ id: `sys-${++counter}`, atMs, event }));
    if (added.length > 0) lines = [...lines, ...added];
  }
  const current = systemLineStore.getState();
  if (current.startedAt !== startedAt || current.lines !== lines) systemLineStore.setState({ startedAt, lines });
}

/** Records system lines for as long as the page lives; returns the stop function. */
export function startSystemLineRecorder(): () => void {
  let previous = sessionStore.getState().state;
  return sessionStore.subscribe((s) => {
    if (!s.state || s.state === previous) return;
    recordSnapshot(previous, s.state, Date.now());
    previous = s.state;
  });
}
