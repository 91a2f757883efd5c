import { beforeAll, describe, expect, it } from "vitest";
import { setUiLanguage } from "../../i18n/catalog";
import { overridePlatform } from "../../i18n/platform";
import type { Alert, ChannelState, MeetingApp, SessionSnapshot, Settings, TrayMenuItem } from "../../ipc";
import { buildTrayMenu, topAlert, type TrayState } from "./trayMenu";

const NOW = 1_700_000_000_000;
const channels: ChannelState = { subtitles: true, listen: true, speakMode: "pushToTalk", pushToTalkPressed: false, originalVolumePercent: 25, micMuted: false };
const settings = {
  languages: { mine: "zh", theirs: "en" }, defaultChannels: channels, overlayPolicy: "auto", saveTranscripts: true,
  hotkeys: { toggleSession: "Alt+Super+T", pushToTalk: "Alt+Space", toggleOverlay: "Alt+Super+S", pause: "Alt+Super+P", toggleMic: "Ctrl+Alt+M" },
} as unknown as Settings;
const stream = { kind: "them", status: "streaming", provider: null, lastError: null } as const;
const zoom = (callStartedAtUnixMs: number | null): MeetingApp => ({ bundleId: "us.zoom.xos", name: "Zoom", pid: 1, inCall: true, callStartedAtUnixMs, isBrowser: false, producingAudio: true });
const live = (over: Partial<SessionSnapshot> = {}): SessionSnapshot => ({
  status: "live", meeting: zoom(NOW - 60_000), languages: { mine: "zh", theirs: "en" }, channels, them: stream, me: { ...stream, kind: "me" },
  overlayVisible: false, saveTranscript: true, startedAtUnixMs: NOW - 10_000, lastError: null, ...over,
});
const base = (over: Partial<TrayState> = {}): TrayState => ({
  state: null, lagMs: null, settings, account: null, alerts: [], device: null, providers: null, apps: [], elapsed: null, now: NOW, startFailure: null, ...over,
});
const find = (items: TrayMenuItem[], id: string): TrayMenuItem | undefined => {
  for (const item of items) {
    if (item.id === id) return item;
    const inner = item.items && find(item.items, id);
    if (inner) return inner;
  }
  return undefined;
};

beforeAll(() => {
  setUiLanguage("en");
  overridePlatform("linux");
});

describe("tray menu while idle", () => {
  it("adds the service text once providers are known, counting only real providers", () => {
    expect(find(buildTrayMenu(base()).menu.items, "tray.status")?.text).toBe("Velmora");
    const mockOnly = buildTrayMenu(base({ providers: [{ id: "mock", configured: true, credentialSource: null }] }));
    expect(find(mockOnly.menu.items, "tray.status")?.text).toBe("Velmora · No translation service configured");
  });

  it.each([
    [90_000, "Zoom meeting · in a call for 1 min"],
    [30_000, "Zoom meeting · in a call"],
  ])("names the meeting in a call for %i ms", (ago, text) => {
    const row = find(buildTrayMenu(base({ apps: [zoom(NOW - ago)] })).menu.items, "tray.meeting");
    expect(row).toMatchObject({ text, icon: "statusAvailable", enabled: false });
  });

  it("starts with the stored shortcut and lists the same language first on both sides when they are equal", () => {
    const { menu } = buildTrayMenu(base({ settings: { ...settings, languages: { mine: "en", theirs: "en" } } }));
    expect(find(menu.items, "tray.start")).toMatchObject({ enabled: true, accelerator: "Alt+Super+T" });
    expect(find(menu.items, "tray.mine")?.items?.[0]).toMatchObject({ id: "tray.mine.en", checked: true });
    expect(find(menu.items, "tray.theirs")?.items?.[0]).toMatchObject({ id: "tray.theirs.en", checked: true });
    expect(find(menu.items, "tray.settings")?.accelerator).toBeNull();
    expect(find(menu.items, "tray.quit")?.accelerator).toBeNull();
  });

  it("turns a failed start into an error warning row until a session runs", () => {
    const built = buildTrayMenu(base({ startFailure: "Update required" }));
    expect(find(built.menu.items, "tray.warning")).toMatchObject({ text: "Update required", icon: "statusUnavailable" });
    expect(find(buildTrayMenu(base({ startFailure: "Update required", state: live() })).menu.items, "tray.warning")).toBeUndefined();
  });
});

describe("tray menu during a session", () => {
  it("offers the current volume among the steps and checks it", () => {
    const { menu, actions } = buildTrayMenu(base({ state: live() }));
    const volume = find(menu.items, "tray.volume");
    expect(volume?.items?.map((i) => i.id)).toEqual(["tray.volume.0", "tray.volume.10", "tray.volume.20", "tray.volume.25", "tray.volume.30", "tray.volume.50", "tray.volume.100"]);
    expect(find(menu.items, "tray.volume.25")?.checked).toBe(true);
    expect(actions.get("tray.volume.50")).toEqual({ kind: "originalVolume", percent: 50 });
    const twenty = buildTrayMenu(base({ state: live({ channels: { ...channels, originalVolumePercent: 20 } }) }));
    expect(find(twenty.menu.items, "tray.volume")?.items).toHaveLength(6);
  });

  it("disables Listen and the volume when the user's language has no speech", () => {
    const { menu, actions } = buildTrayMenu(base({ state: live({ languages: { mine: "yue", theirs: "en" } }) }));
    expect(find(menu.items, "tray.listen")).toMatchObject({ enabled: false, checked: false });
    expect(find(menu.items, "tray.volume")?.enabled).toBe(false);
    expect(actions.has("tray.listen")).toBe(false);
  });

  it("disables Speak while muted and unmutes from the microphone row", () => {
    const { menu, actions } = buildTrayMenu(base({ state: live({ channels: { ...channels, micMuted: true } }) }));
    expect(find(menu.items, "tray.speak")?.enabled).toBe(false);
    expect(find(menu.items, "tray.mic")?.checked).toBe(false);
    expect(actions.get("tray.mic")).toEqual({ kind: "mic", muted: false });
  });

  it("leaves out the overlay row under the never policy and shows the status with clock and latency", () => {
    const { menu } = buildTrayMenu(base({ state: live(), elapsed: "00:10", lagMs: 1200, settings: { ...settings, overlayPolicy: "never" } }));
    expect(find(menu.items, "tray.overlay")).toBeUndefined();
    expect(find(menu.items, "tray.status")?.text).toBe("Zoom meeting · Translating 00:10 · Latency 1.2 s");
    expect(find(menu.items, "tray.stop")?.accelerator).toBe("Alt+Super+T");
  });

  it("says that something went wrong, not that it translates, while both sides have failed", () => {
    const failed = { ...stream, status: "failed" } as const;
    const status = (state: SessionSnapshot) => find(buildTrayMenu(base({ state, elapsed: "00:10" })).menu.items, "tray.status")?.text;
    expect(status(live({ them: failed, me: { ...failed, kind: "me" } }))).toBe("Zoom meeting · Something went wrong 00:10");
    // One side still translating: the session is translating.
    expect(status(live({ them: failed }))).toBe("Zoom meeting · Translating 00:10");
    expect(status(live({ me: { ...failed, kind: "me" } }))).toBe("Zoom meeting · Translating 00:10");
  });
});

describe("alerts in the tray", () => {
  const alert = (id: string, severity: Alert["severity"], raisedAtUnixMs: number, primary = "restartTranslation"): Alert => ({
    id, kind: { kind: "echoDetected" }, severity, raisedAtUnixMs, actions: [{ id: "dismiss", primary: false }, { id: primary as never, primary: true }],
  });

  it("prefers severity, then the newest, then the earlier in the list", () => {
    const error = alert("e", "error", 1);
    const newerWarning = alert("w", "warning", 5);
    expect(topAlert([newerWarning, error])?.id).toBe("e");
    expect(topAlert([alert("a", "warning", 3), alert("b", "warning", 3)])?.id).toBe("a");
    const built = buildTrayMenu(base({ alerts: [error, newerWarning] }));
    expect(find(built.menu.items, "tray.warning")?.icon).toBe("statusUnavailable");
    expect(built.warning?.run).toMatchObject({ kind: "alert", action: "restartTranslation" });
  });
});

describe("tray warning", () => {
  it("names the meeting app by its role when neither the check nor a meeting names it", () => {
    const device = { microphone: null, output: null, meetingAudio: null, virtualMic: { state: "warning", name: null, detail: "virtualMic.notSelected" } };
    const { warning } = buildTrayMenu(base({ device: device as unknown as TrayState["device"] }));
    expect(warning?.text).toBe("The meeting app has not selected Velmora Mic");
  });
});
