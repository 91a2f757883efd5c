import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionSnapshot } from "../../../ipc";
import { sessionStore } from "../../../stores";
import { startSessionRouteFollower } from "./follower";
import { backTarget, ENDED_PAGE_KEY, rememberedEndedPage, rememberRoute } from "./routeHistory";
import { serviceWarning } from "./service";

const snapshot = (status: SessionSnapshot["status"], over: Partial<SessionSnapshot> = {}): SessionSnapshot =>
  ({
    status, meeting: null, languages: { mine: "zh", theirs: "en" },
    channels: { subtitles: true, listen: true, speakMode: "off", pushToTalkPressed: false, originalVolumePercent: 20, micMuted: false },
    them: { kind: "them", status: "streaming", provider: null, lastError: null }, me: { kind: "me", status: "off", provider: null, lastError: null },
    overlayVisible: false, saveTranscript: true, startedAtUnixMs: null, lastError: null, ...over,
  }) as SessionSnapshot;

describe("route history and the remembered ended page", () => {
  beforeEach(() => localStorage.clear());

  it("remembers an ended page until another location is visited", () => {
    rememberRoute("/meetings/m1/ended", "");
    expect(rememberedEndedPage()).toBe("/meetings/m1/ended");
    rememberRoute("/", "");
    expect(rememberedEndedPage()).toBeNull();
  });

  it.each(["/meetings/m1/ended/x", "/meetings//ended", "/meetings/m1/summary"])("ignores the stored value %s", (value) => {
    localStorage.setItem(ENDED_PAGE_KEY, value);
    expect(rememberedEndedPage()).toBeNull();
  });

  it("keeps navigating when storage fails", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const setItem = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    rememberRoute("/meetings/m2/ended", "");
    expect(warn).toHaveBeenCalledWith("[routes] cannot remember the ended page");
    expect(backTarget("/settings")).toBe("/meetings/m2/ended");
    setItem.mockRestore();
    warn.mockRestore();
  });

  it("leads back past the given prefix and keeps only the last 20 locations", () => {
    rememberRoute("/meetings/m1", "?at=5000");
    rememberRoute("/settings", "");
    rememberRoute("/settings/account", "");
    expect(backTarget("/settings")).toBe("/meetings/m1?at=5000");
    for (let i = 0; i < 20; i++) rememberRoute("/settings/x", "");
    expect(backTarget("/settings")).toBe("/");
  });
});

describe("session route follower", () => {
  let path = "/";
  const navigate = vi.fn((to: string) => void (path = to));
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    sessionStore.setState({ state: snapshot("idle") });
    navigate.mockClear();
    stop = startSessionRouteFollower(() => path, navigate);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it("opens the live page for a session started while Home shows, but not elsewhere", () => {
    path = "/meetings";
    sessionStore.setState({ state: snapshot("starting") });
    expect(navigate).not.toHaveBeenCalled();
    sessionStore.setState({ state: snapshot("idle") });
    path = "/";
    sessionStore.setState({ state: snapshot("starting") });
    expect(navigate).toHaveBeenCalledWith("/live");
  });

  it("returns home 400 ms after the end unless the ended page came first", () => {
    path = "/live";
    sessionStore.setState({ state: snapshot("live") });
    sessionStore.setState({ state: snapshot("stopping") });
    sessionStore.setState({ state: snapshot("idle") });
    vi.advanceTimersByTime(100);
    path = "/meetings/m1/ended";
    vi.advanceTimersByTime(400);
    expect(navigate).not.toHaveBeenCalled();

    path = "/live";
    sessionStore.setState({ state: snapshot("live") });
    sessionStore.setState({ state: snapshot("idle") });
    vi.advanceTimersByTime(399);
    expect(navigate).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(navigate).toHaveBeenCalledWith("/");
  });

  it("stays on the live page through a restart, however long the new session takes to start", () => {
    path = "/live";
    sessionStore.setState({ state: snapshot("live") });
    sessionStore.setState({ state: snapshot("stopping") });
    sessionStore.setState({ state: snapshot("idle") });
    vi.advanceTimersByTime(100);
    sessionStore.setState({ state: snapshot("starting") });
    vi.advanceTimersByTime(5000);
    sessionStore.setState({ state: snapshot("live") });
    vi.advanceTimersByTime(5000);
    expect(navigate).not.toHaveBeenCalled();
    expect(path).toBe("/live");
  });
});

describe("service indicator", () => {
  const alert = (kind: object) => ({ id: "a", kind, severity: "error", actions: [], raisedAtUnixMs: 0 }) as never;
  it.each([
    ["no provider configured", { providers: [{ id: "openai" as const, configured: false, credentialSource: null }] }, "notConfigured"],
    ["a failed stream", { state: snapshot("live", { them: { kind: "them", status: "failed", provider: null, lastError: { code: "provider.auth", message: "" } } }) }, "failed"],
    ["an unsupported-language failure", { state: snapshot("live", { them: { kind: "them", status: "failed", provider: null, lastError: { code: "provider.unsupported", message: "" } } }) }, null],
    ["an unsupported provider alert", { alerts: [alert({ kind: "providerFailed", provider: "openai", stream: "them", code: "provider.unsupported" })] }, null],
    ["a reconnecting stream", { state: snapshot("live", { me: { kind: "me", status: "reconnecting", provider: null, lastError: null } }) }, "reconnecting"],
    ["a failed fetch", { fetchFailed: true }, "unknown"],
  ])("%s", (_name, over, expected) => {
    expect(serviceWarning({ providers: null, fetchFailed: false, state: null, alerts: [], ...over })).toBe(expected);
  });
});
