import { render } from "@testing-library/react";
import { createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installRuntime } from "../ipc/client";
import * as ipc from "../ipc";
import type { AccountState, IpcRuntime, Segment, SessionSnapshot, Settings } from "../ipc";
import { defaultSettings } from "../ipc/settings/preview";
import { editSettings, runAccountCommand } from "./actions";
import { alertStore, pushNotice } from "./alerts";
import { errorText, reportError } from "./errors";
import { retainAccountFeed, retainSegmentFeed, retainSessionFeed } from "./feeds";
import { applySegment, applySnapshot, applyState, MAX_SEGMENTS, sessionStore } from "./session";
import { accountStore, settingsStore } from "./simple";
import { WindowRoot } from "./WindowRoot";

const seg = (id: string, startMs: number, targetText = "", stability: "partial" | "final" = "final"): Segment => ({
  id, stream: "them", speaker: null, sourceLang: "en", targetLang: "zh", sourceText: "", targetText,
  polishedTarget: null, stability, startMs, endMs: null, glossaryHits: [], spoken: false,
});
const snapshot = (startedAtUnixMs: number | null, status: SessionSnapshot["status"] = "live"): SessionSnapshot => ({
  status, meeting: null, languages: { mine: "zh", theirs: "en" }, channels: defaultSettings(0).defaultChannels,
  them: { kind: "them", status: "off", provider: null, lastError: null }, me: { kind: "me", status: "off", provider: null, lastError: null },
  overlayVisible: false, saveTranscript: true, startedAtUnixMs, lastError: null,
});
const ids = () => sessionStore.getState().segments.map((s) => s.id);
const flush = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  sessionStore.setState({ ready: false, state: null, segments: [], stableLength: {}, metrics: null, levels: null });
  alertStore.setState({ alerts: [], notices: [] });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  installRuntime(null);
  vi.restoreAllMocks();
});

describe("session segments", () => {
  it("replace a known id in place and re-sort only a line that arrives out of order", () => {
    ["a", "b", "c"].forEach((id, i) => applySegment(seg(id, i * 100)));
    applySegment(seg("b", 100, "changed"));
    expect(ids()).toEqual(["a", "b", "c"]);
    applySegment(seg("early", 50));
    expect(ids()).toEqual(["a", "early", "b", "c"]);
  });

  it("keep the newest 1000 lines", () => {
    for (let i = 0; i <= MAX_SEGMENTS; i++) applySegment(seg(`s${i}`, i));
    expect(ids()).toHaveLength(MAX_SEGMENTS);
    expect(ids()[0]).toBe("s1");
  });

  it("track the settled part of a partial translation until it is final", () => {
    applySegment(seg("p", 0, "123456789", "partial"));
    applySegment(seg("p", 0, "123456789abc", "partial"));
    expect(sessionStore.getState().stableLength.p).toBe(9);
    const settled = sessionStore.getState().stableLength;
    applySegment({ ...seg("p", 0, "123456789abc", "partial"), sourceText: "more source" });
    // Unchanged settled lengths keep their object, so lines that show them need not redraw.
    expect(sessionStore.getState().stableLength).toBe(settled);
    applySegment(seg("p", 0, "123456789abc"));
    expect(sessionStore.getState().stableLength).not.toHaveProperty("p");
  });

  it("let an event that came before the snapshot reply win", () => {
    const live = snapshot(1000);
    applyState(live);
    applySegment(seg("x", 10, "from event"));
    applySnapshot({ state: snapshot(5, "idle"), recentSegments: [seg("x", 10, "from reply"), seg("y", 20)], metrics: null as never });
    const s = sessionStore.getState();
    expect(s.state).toEqual(live);
    expect(s.ready).toBe(true);
    expect(s.segments.map((x) => [x.id, x.targetText])).toEqual([["x", "from event"], ["y", ""]]);
  });

  it("empty when a new session goes live, not on pause or stop", () => {
    applyState(snapshot(1000));
    applySegment(seg("a", 0));
    applyState(snapshot(1000, "paused"));
    applyState(snapshot(null, "idle"));
    expect(ids()).toEqual(["a"]);
    applyState(snapshot(2000));
    expect(ids()).toEqual([]);
  });
});

describe("settings edit", () => {
  const runtime = (invoke: IpcRuntime["invoke"]): IpcRuntime => ({
    kind: "test", invoke, listen: async () => () => {},
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });

  it("sends nothing before the settings are loaded", async () => {
    const invoke = vi.fn(async () => null);
    installRuntime(runtime(invoke));
    settingsStore.setState({ settings: null });
    expect(await editSettings((s) => s)).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
  });

  it("shows the edit at once, then the saved record, and restores the old one on failure", async () => {
    const before: Settings = defaultSettings(0);
    settingsStore.setState({ settings: before });
    let fail = false;
    installRuntime(runtime(async (cmd, args) => {
      if (cmd === "log_ui_error") return null;
      if (fail) throw { code: "store.io", message: "disk full" };
      return { ...(args!.settings as Settings), uiLanguage: "en" };
    }));
    const pending = editSettings((s) => ({ ...s, polishEnabled: false }));
    expect(settingsStore.getState().settings?.polishEnabled).toBe(false);
    expect(await pending).toBe(true);
    expect(settingsStore.getState().settings?.uiLanguage).toBe("en");
    fail = true;
    const saved = settingsStore.getState().settings;
    expect(await editSettings((s) => ({ ...s, saveTranscripts: false }))).toBe(false);
    expect(settingsStore.getState().settings).toBe(saved);
    expect(alertStore.getState().notices.at(-1)?.text).toBe(errorText({ code: "store.io", message: "" }));
  });

  it("says so on the page when the desktop has no sound settings to open", async () => {
    installRuntime(runtime(async (cmd) => {
      if (cmd === "log_ui_error") return null;
      throw { code: "system_settings.unavailable", message: "no sound settings program is installed" };
    }));
    await ipc.openSystemSettings("microphone").catch(reportError);
    const shown = alertStore.getState().notices.at(-1)?.text;
    expect(shown).toBe(errorText({ code: "system_settings.unavailable", message: "" }));
    expect(shown).not.toBe(errorText({ code: "internal", message: "" }));
  });
});

it("keeps an account event that arrived before the fetch's reply", async () => {
  let handler!: (p: unknown) => void;
  let reply!: (v: unknown) => void;
  installRuntime({
    kind: "test",
    invoke: () => new Promise((r) => (reply = r)),
    listen: async (_e, h) => ((handler = h), () => {}),
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });
  const release = retainAccountFeed();
  await flush();
  handler({ status: "signedIn" });
  reply({ status: "signedOut" });
  await flush();
  expect(accountStore.getState().state).toEqual({ status: "signedIn" });
  release();
});

it("keeps an account event that came while a command's reply was on its way", async () => {
  let handler!: (p: unknown) => void;
  installRuntime({
    kind: "test",
    invoke: async () => ({ status: "signedOut" }),
    listen: async (_e, h) => ((handler = h), () => {}),
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });
  const release = retainAccountFeed();
  await flush();
  // The sign-in finds the account service unreachable before its own reply arrives.
  let reply!: (v: AccountState) => void;
  const signingIn = runAccountCommand(() => new Promise((r) => (reply = r)));
  handler({ status: "waiting", signInError: "network" });
  reply({ status: "waiting", signInError: null } as AccountState);
  await signingIn;
  expect(accountStore.getState().state).toEqual({ status: "waiting", signInError: "network" });
  // With no event on the way, the reply is the newest state.
  await runAccountCommand(async () => ({ status: "signedOut" }) as AccountState);
  expect(accountStore.getState().state).toEqual({ status: "signedOut" });
  release();
});

it("keeps the last four notices and shows unknown error codes as the general text", () => {
  for (let i = 0; i < 5; i++) reportError({ code: `no.such.code${i}`, message: "m" });
  const notices = alertStore.getState().notices;
  const numbers = notices.map((n) => Number(n.id.replace("notice-", "")));
  expect(numbers).toHaveLength(4);
  expect(numbers.map((n) => n - numbers[0])).toEqual([0, 1, 2, 3]);
  expect(new Set(notices.map((n) => n.text))).toEqual(new Set([errorText({ code: "internal", message: "" })]));
  expect(pushNotice({ tone: "info", text: "x" })).toBe(`notice-${numbers[3] + 1}`);
});

it("follows segment events only in windows that show lines", async () => {
  const listened: string[] = [];
  installRuntime({
    kind: "test",
    invoke: () => new Promise(() => {}),
    listen: async (event) => (listened.push(event), () => {}),
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });
  for (const lines of [false, true]) {
    listened.length = 0;
    const view = render(createElement(WindowRoot, { options: { lines }, children: null }));
    await flush();
    expect([listened.includes("session:state"), listened.includes("session:segment")]).toEqual([true, lines]);
    view.unmount();
  }
});

describe("segment events", () => {
  const handlers = new Map<string, (payload: unknown) => void>();
  let release = () => {};
  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
    handlers.clear();
    installRuntime({
      kind: "test",
      invoke: () => new Promise(() => {}),
      listen: async (event, handler) => (handlers.set(event, handler), () => handlers.delete(event)),
      windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
    });
    const releases = [retainSegmentFeed(), retainSessionFeed()];
    release = () => releases.forEach((r) => r());
    await vi.waitFor(() => expect(handlers.has("session:segment") && handlers.has("session:state")).toBe(true));
  });
  afterEach(() => {
    release();
    vi.useRealTimers();
  });
  const segmentEvent = (segment: Segment) => handlers.get("session:segment")!({ segment });

  it("that arrive within one frame reach the page as one update", () => {
    const updates = vi.fn();
    const unsubscribe = sessionStore.subscribe(updates);
    segmentEvent(seg("a", 0, "12", "partial"));
    segmentEvent(seg("a", 0, "1234", "partial"));
    segmentEvent(seg("b", 100, "x", "partial"));
    segmentEvent(seg("a", 0, "123456", "partial"));
    vi.advanceTimersToNextFrame();
    expect(updates).toHaveBeenCalledTimes(1);
    expect(ids()).toEqual(["a", "b"]);
    expect(sessionStore.getState().segments[0].targetText).toBe("123456");
    expect(sessionStore.getState().stableLength.a).toBe(4);
    segmentEvent(seg("a", 0, "123456", "final"));
    vi.advanceTimersToNextFrame();
    expect(updates).toHaveBeenCalledTimes(2);
    expect(sessionStore.getState().stableLength).toEqual({ b: 0 });
    unsubscribe();
  });

  it("of a session are shown before a state that follows them", () => {
    sessionStore.setState({ state: snapshot(1000) });
    segmentEvent(seg("old", 0, "last line of the first session"));
    handlers.get("session:state")!(snapshot(2000));
    vi.advanceTimersToNextFrame();
    expect(ids()).toEqual([]);
  });
});
