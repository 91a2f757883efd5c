import * as ipc from "../ipc";
import { reloadDriverStatus } from "./actions";
import { addAlert, clearAlert } from "./alerts";
import { reportError } from "./errors";
import type { Segment } from "../ipc";
import { applyLevels, applyMetrics, applySegments, applySnapshot, applyState } from "./session";
import { accountStore, setAccount, setRefusedHotkeys, setSettings, setUpdate, settingsStore, updateStore } from "./simple";

type Unsubscribe = () => void;

/** A feed subscribes and fetches for its first user and unsubscribes after its last. */
function feed(start: () => Unsubscribe[]): () => () => void {
  let users = 0;
  let subscriptions: Unsubscribe[] = [];
  return () => {
    users += 1;
    if (users === 1) subscriptions = start();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      users -= 1;
      if (users === 0) {
        for (const unsubscribe of subscriptions) unsubscribe();
        subscriptions = [];
      }
    };
  };
}

/** A page hidden from view gets no animation frames: its queued lines still go in this often. */
const HIDDEN_FLUSH_MS = 250;

/**
 * Segment events come many times a second, several often within one frame: they are queued
 * and go into the store together at the next frame, so a page draws once for all of them.
 */
const pendingSegments = {
  queue: [] as Segment[],
  frame: null as number | null,
  timer: null as ReturnType<typeof setTimeout> | null,
};

function flushSegments(): void {
  const pending = pendingSegments;
  if (pending.frame !== null) cancelAnimationFrame(pending.frame);
  if (pending.timer !== null) clearTimeout(pending.timer);
  pending.frame = pending.timer = null;
  const events = pending.queue;
  pending.queue = [];
  applySegments(events);
}

function queueSegment(segment: Segment): void {
  const pending = pendingSegments;
  pending.queue.push(segment);
  if (pending.frame !== null) return;
  pending.frame = requestAnimationFrame(flushSegments);
  pending.timer = setTimeout(flushSegments, HIDDEN_FLUSH_MS);
}

/**
 * Only pages that show lines follow them: the program sends segment events many times
 * a second and only to pages that listen. Retained before the session feed, so that no
 * line falls between the snapshot and the first event.
 */
export const retainSegmentFeed = feed(() => {
  const unsubscribe = ipc.onSessionSegment((payload) => queueSegment(payload.segment));
  return [unsubscribe, flushSegments];
});

export const retainSessionFeed = feed(() => {
  const subs = [
    // Lines that came before a state belong to the session the state follows (a new session's
    // state clears the old one's lines).
    ipc.onSessionState((state) => {
      flushSegments();
      applyState(state);
    }),
    ipc.onSessionLevels(applyLevels),
    ipc.onSessionMetrics(applyMetrics),
  ];
  ipc.getSessionSnapshot().then(applySnapshot, reportError);
  return subs;
});

export const retainAlertFeed = feed(() => {
  const subs = [ipc.onAppAlert(addAlert), ipc.onAppAlertCleared(clearAlert)];
  ipc.getActiveAlerts().then((alerts) => alerts.forEach(addAlert), reportError);
  return subs;
});

export const retainSettingsFeed = feed(() => {
  const subs = [
    ipc.onSettingsChanged(setSettings),
    followState(ipc.onHotkeysRefused, ipc.getRefusedHotkeys, setRefusedHotkeys, setRefusedHotkeys),
  ];
  ipc.getSettings().then((settings) => {
    if (settingsStore.getState().settings === null) setSettings(settings);
  }, reportError);
  return subs;
});

/**
 * Follows one state by its events and fetches it once; the fetched state is dropped when an
 * event came first, as the event is newer.
 */
function followState<S>(
  subscribe: (listener: (state: S) => void) => Unsubscribe,
  fetch: () => Promise<S>,
  onEvent: (state: S) => void,
  onFetched: (state: S) => void,
): Unsubscribe {
  let eventCame = false;
  const unsubscribe = subscribe((state) => {
    eventCame = true;
    onEvent(state);
  });
  fetch().then((state) => {
    if (!eventCame) onFetched(state);
  }, reportError);
  return unsubscribe;
}

export const retainAccountFeed = feed(() => [
  followState(ipc.onAccountChanged, ipc.getAccount, setAccount, (state) => accountStore.setState({ state })),
]);

export const retainUpdateFeed = feed(() => {
  const subs = [followState(ipc.onUpdateState, ipc.getUpdateState, setUpdate, (state) => updateStore.setState({ state }))];
  void reloadDriverStatus();
  return subs;
});
