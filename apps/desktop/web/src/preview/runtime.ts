import { allCommands } from "../ipc/commands";
import type * as T from "../ipc/types";
import { detectPlatform } from "../i18n/platform";
import { ALERT_KINDS, readOptions, windowKindOf, type PreviewOptions } from "./options";
import {
  ME_LINES, THEM_LINES, sampleApps, sampleGlossary, sampleMeetings, scriptedTranscript, textPieces,
  type SampleMeeting, type ScriptLine,
} from "./samples";

export const MOCKED_COMMANDS = allCommands;
export const INVOKE_DELAY_MS = 8;
const MAX_RECENT = 400;
const STEP_MS = 360;
const LEVELS_MS = 66;
const HOLD_MIN_MS = 500;
const VERSION = "0.1.9";

export interface HostOperations {
  showMainWindow(route: string | null): void;
  setTrayMenu(menu: T.TrayMenu): void;
  openSystemSettings(kind: T.PermissionKind): void;
  quitApp(): void;
}

export interface MockControls {
  raiseAlert(kind: T.AlertKindName): T.Alert;
  setAccessibility(prefs: T.AccessibilityPrefs): void;
  alertKinds: readonly T.AlertKindName[];
}

export interface MockRuntime extends T.IpcRuntime {
  handlers: Record<string, (args: Record<string, unknown>) => unknown>;
  engine: MockEngine;
  controls: MockControls;
  dispose(): void;
}

const fail = (code: string, message: string): T.AppError => ({ code, message });
const copy = <V>(value: V): V => (value === undefined ? value : structuredClone(value));
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

const SETTINGS_KEY = "velm.preview.settings";

function readPreviewSettings(): T.Settings | null {
  try {
    const stored = typeof sessionStorage === "undefined" ? null : sessionStorage.getItem(SETTINGS_KEY);
    return stored ? (JSON.parse(stored) as T.Settings) : null;
  } catch {
    return null;
  }
}

function writePreviewSettings(settings: T.Settings): void {
  try {
    if (typeof sessionStorage !== "undefined") sessionStorage.setItem(SETTINGS_KEY, JSON.stringify(settings));
  } catch {
    console.warn("[mock] cannot keep the settings for a reload");
  }
}

export function defaultSettings(now: number): T.Settings {
  return {
    languages: { mine: "zh", theirs: "en" },
    defaultChannels: { subtitles: true, listen: true, speakMode: "pushToTalk", pushToTalkPressed: false, originalVolumePercent: 20, micMuted: false },
    overlayPolicy: "auto",
    overlay: { fontScale: 1, autoHideControlsMs: 2000, hideWhileScreenSharing: null },
    hotkeys: { toggleSession: "Alt+Super+T", pushToTalk: "Alt+Space", toggleOverlay: "Alt+Super+S", pause: "Alt+Super+P", toggleMic: "Ctrl+Alt+M" },
    region: "auto",
    saveTranscripts: true,
    voiceCloneEnabled: true,
    voiceCloneConsentUnixMs: now - 30 * 86_400_000,
    listenOriginalVoice: true,
    listenOutputDevice: null,
    polishEnabled: true,
    uiLanguage: "zh-CN",
    onboardingDone: true,
  };
}

const emptyMetrics = (): T.StreamMetrics => ({ firstTextMs: null, firstAudioMs: null, lagMs: null, reconnects: 0, droppedFrames: 0 });
const stream = (kind: T.StreamSide, status: T.StreamStatus): T.StreamState => ({
  kind, status, provider: status === "off" ? null : "openai", lastError: null,
});

/** What each alert kind carries in the preview: sample fields, severity and actions (the first is primary). */
const ALERT_SAMPLES: Record<T.AlertKindName, { kind: T.AlertKind; severity: T.AlertSeverity; actions: T.AlertActionId[] }> = {
  screenShareStarted: { kind: { kind: "screenShareStarted" }, severity: "info", actions: ["hideOverlayWhileSharing", "moveOverlayToOtherDisplay", "keepOverlayVisible"] },
  virtualMicNotFed: { kind: { kind: "virtualMicNotFed", appName: "Zoom" }, severity: "error", actions: ["restartTranslation", "useRealMicrophone"] },
  virtualMicNotSelected: { kind: { kind: "virtualMicNotSelected", appName: "Zoom" }, severity: "warning", actions: ["showSetupGuide", "dismiss"] },
  virtualMicFeedSelected: { kind: { kind: "virtualMicFeedSelected", appName: "Zoom" }, severity: "warning", actions: ["dismiss"] },
  driverNotInstalled: { kind: { kind: "driverNotInstalled" }, severity: "warning", actions: ["showSetupGuide", "dismiss"] },
  permissionMissing: { kind: { kind: "permissionMissing", permission: "microphone" }, severity: "warning", actions: ["openSystemSettings", "showSetupGuide"] },
  speakingTooFast: { kind: { kind: "speakingTooFast", stream: "me", lagMs: 6240 }, severity: "info", actions: ["dismiss"] },
  echoDetected: { kind: { kind: "echoDetected" }, severity: "warning", actions: ["dismiss", "keepContinuousSpeak"] },
  providerFailed: { kind: { kind: "providerFailed", provider: "openai", stream: "them", code: "provider.network" }, severity: "error", actions: ["restartTranslation", "openProviderSettings"] },
  providerNotConfigured: { kind: { kind: "providerNotConfigured" }, severity: "error", actions: ["openProviderSettings", "dismiss"] },
  audioDeviceFailed: { kind: { kind: "audioDeviceFailed", code: "audio.device_unavailable" }, severity: "error", actions: ["restartTranslation", "dismiss"] },
  meetingCaptureFailed: { kind: { kind: "meetingCaptureFailed", appName: "Zoom" }, severity: "error", actions: ["restartTranslation", "dismiss"] },
  meetingRecordFailed: { kind: { kind: "meetingRecordFailed", code: "store.io" }, severity: "warning", actions: ["dismiss"] },
};

/** The scripted backend: the program's state and rules in simplified form, on timers. */
export class MockEngine {
  settings: T.Settings;
  snapshot: T.SessionSnapshot;
  segments: T.Segment[] = [];
  metrics: T.SessionMetrics = { them: emptyMetrics(), me: emptyMetrics() };
  glossary: T.GlossaryTerm[];
  meetings: SampleMeeting[];
  apps: T.MeetingApp[];
  devices: T.DeviceStatus;
  outputs: T.OutputDevice[];
  permissions: T.Permissions;
  providers: T.ProviderStatus[];
  alerts: T.Alert[] = [];
  account: T.AccountState;
  update: T.UpdateState;
  driver: T.DriverStatus;
  accessibility: T.AccessibilityPrefs;
  summaryStates = new Map<string, T.SummaryStatus>();

  private timers = new Set<ReturnType<typeof setTimeout>>();
  private intervals: ReturnType<typeof setInterval>[] = [];
  private lineTimers = new Set<ReturnType<typeof setTimeout>>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  private alertCounter = 0;
  private termCounter = 100;
  private lineCounter = 0;
  private themIndex = 0;
  private meIndex = 0;
  private pttSince: number | null = null;
  private speaking = { them: false, me: false };
  private overlayPoppedOut = false;
  private overlayClosed = false;
  private mainHidden = false;

  constructor(readonly options: PreviewOptions, private readonly host: HostOperations) {
    const now = Date.now();
    this.settings = defaultSettings(now);
    if (options.onboarding) this.settings.onboardingDone = false;
    if (options.lang) this.settings.uiLanguage = options.lang;
    // The program keeps its settings; the preview keeps them for the tab, so a reload shows what was saved.
    this.settings = readPreviewSettings() ?? this.settings;
    this.glossary = sampleGlossary(now);
    this.meetings = sampleMeetings(now);
    this.apps = sampleApps(options.meeting, now);
    const windows = options.windows;
    this.permissions = {
      microphone: options.setup && windows ? "denied" : "granted",
      systemAudio: options.setup && !windows ? "notDetermined" : windows ? "unknown" : "granted",
    };
    this.outputs = [
      { uid: "out-headphones", name: "WH-1000XM5", isHeadphones: true, isSystemDefault: true },
      { uid: "out-speakers", name: "Realtek Speakers", isHeadphones: false, isSystemDefault: false },
    ];
    const meetingApp = this.apps[0];
    this.devices = {
      microphone: this.permissions.microphone === "denied"
        ? { state: "error", name: null, detail: "microphone.permissionDenied" }
        : { state: "ok", name: "MacBook Microphone", detail: null },
      output: { state: "ok", name: "WH-1000XM5", detail: "output.headphones" },
      meetingAudio: { state: meetingApp.producingAudio ? "ok" : "unknown", name: meetingApp.name, detail: meetingApp.producingAudio ? "meetingAudio.receiving" : "meetingAudio.idle" },
      virtualMic: { state: "ok", name: meetingApp.name, detail: "virtualMic.inUse" },
    };
    this.providers = (["openai", "gemini", "qwen", "seed", "mock"] as T.ProviderKind[]).map((id) => ({
      id, configured: id !== "mock" && options.account === "signedIn", credentialSource: id !== "mock" && options.account === "signedIn" ? "account" : null,
    }));
    this.account = this.initialAccount(now);
    this.update = this.initialUpdate();
    this.driver = { installedVersion: "3.1.0", bundledVersion: options.update === "driver" ? "3.2.0" : "3.1.0", needsReinstall: options.update === "driver" };
    this.accessibility = { ...options.a11y };
    // A page opened alone in the preview stands for a program whose main window is out of sight.
    this.mainHidden = options.window !== "main";
    const channels = { ...this.settings.defaultChannels };
    this.snapshot = {
      status: "idle", meeting: null, languages: { ...this.settings.languages }, channels,
      them: stream("them", "off"), me: stream("me", "off"), overlayVisible: false,
      saveTranscript: this.settings.saveTranscripts, startedAtUnixMs: null, lastError: null,
    };
    if (options.session === "live") this.joinMidMeeting(now);
    this.intervals.push(setInterval(() => this.tickLevels(), LEVELS_MS), setInterval(() => this.tickMetrics(), 1000));
    if (options.alert) this.after(600, () => this.raiseAlert(options.alert!));
    if (options.update === "available") this.runDownload();
  }

  // ---- plumbing

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) {
      const delivered = copy(payload);
      queueMicrotask(() => handler(delivered));
    }
  }

  after(ms: number, fn: () => void, group: Set<ReturnType<typeof setTimeout>> = this.timers): void {
    const id = setTimeout(() => {
      group.delete(id);
      fn();
    }, ms);
    group.add(id);
  }

  dispose(): void {
    for (const id of [...this.timers, ...this.lineTimers]) clearTimeout(id);
    this.timers.clear();
    this.lineTimers.clear();
    for (const id of this.intervals) clearInterval(id);
    this.intervals = [];
    this.listeners.clear();
  }

  private emitState(): void {
    this.emit("session:state", this.snapshot);
  }

  private get active(): boolean {
    return this.snapshot.status === "live" || this.snapshot.status === "paused" || this.snapshot.status === "starting";
  }

  // ---- session

  private joinMidMeeting(now: number): void {
    this.snapshot = {
      ...this.snapshot, status: "live", meeting: this.apps[0], startedAtUnixMs: now - 8 * 60_000,
      them: stream("them", "streaming"), me: stream("me", this.snapshot.channels.speakMode === "off" ? "off" : "streaming"),
    };
    const earlier = scriptedTranscript("live", 6, 9000).map((s, i) => ({ ...s, id: `line-0${i}`, startMs: 400_000 + i * 9000 }));
    this.segments = earlier;
    this.recomputeOverlay(false);
    this.scheduleNextLine(this.options.scene === "mockup" ? 0 : 900);
  }

  snapshotReply(): T.SessionSnapshotReply {
    return { state: this.snapshot, recentSegments: this.segments.slice(-80), metrics: this.metrics };
  }

  startSession(request: T.StartSessionRequest): T.SessionSnapshotReply {
    if (this.update.available?.mandatory) throw fail("app.update_required", "a mandatory update must be installed before translating");
    if (this.active) throw fail("session.already_running", "a session is already running");
    if (!this.providers.some((p) => p.configured)) throw fail("provider.not_configured", "no translation service is configured");
    const meeting = this.apps.find((a) => a.bundleId === request.meetingBundleId) ?? this.apps.find((a) => a.inCall) ?? null;
    this.overlayPoppedOut = false;
    this.overlayClosed = false;
    this.snapshot = {
      ...this.snapshot, status: "starting", meeting, languages: { ...request.languages }, channels: { ...request.channels },
      saveTranscript: request.saveTranscript, them: stream("them", "connecting"),
      me: stream("me", request.channels.speakMode === "off" ? "off" : "connecting"), lastError: null,
    };
    this.emitState();
    this.after(700, () => {
      if (this.snapshot.status !== "starting") return;
      this.snapshot = {
        ...this.snapshot, status: "live", startedAtUnixMs: Date.now(), them: stream("them", "streaming"),
        me: stream("me", this.snapshot.channels.speakMode === "off" ? "off" : "streaming"),
      };
      this.segments = [];
      this.recomputeOverlay(false);
      this.emitState();
      this.scheduleNextLine(1500);
    });
    return this.snapshotReply();
  }

  stopSession(): null {
    if (!this.active) throw fail("session.not_running", "no session running");
    this.stopLines();
    this.snapshot = { ...this.snapshot, status: "stopping" };
    this.emitState();
    this.after(450, () => {
      this.snapshot = { ...this.snapshot, status: "idle", them: stream("them", "off"), me: stream("me", "off"), overlayVisible: false, startedAtUnixMs: null };
      this.metrics = { them: emptyMetrics(), me: emptyMetrics() };
      this.emitState();
      const finals = this.segments.filter((s) => s.stability === "final");
      if (this.snapshot.saveTranscript && finals.length > 0) {
        const id = this.saveMeeting(finals);
        this.emit("app:navigate", `/meetings/${id}/ended`);
      }
    });
    return null;
  }

  setPaused(paused: boolean): null {
    const from = paused ? "live" : "paused";
    if (this.snapshot.status !== from) throw fail("session.not_running", "no session running");
    this.snapshot = { ...this.snapshot, status: paused ? "paused" : "live" };
    if (paused) this.stopLines();
    else this.scheduleNextLine(800);
    this.emitState();
    return null;
  }

  setChannel(update: T.ChannelUpdate): null {
    const channels = { ...this.snapshot.channels };
    if (update.subtitles != null) channels.subtitles = update.subtitles;
    if (update.listen != null) channels.listen = update.listen;
    if (update.speakMode != null) channels.speakMode = update.speakMode;
    if (update.micMuted != null) channels.micMuted = update.micMuted;
    this.snapshot = { ...this.snapshot, channels };
    if (this.snapshot.status === "live" || this.snapshot.status === "paused") {
      this.snapshot.me = stream("me", channels.speakMode === "off" ? "off" : "streaming");
    }
    this.emitState();
    return null;
  }

  setPushToTalk(pressed: boolean): null {
    const channels = this.snapshot.channels;
    if (channels.pushToTalkPressed === pressed) return null;
    const heldFor = this.pttSince === null ? 0 : Date.now() - this.pttSince;
    this.pttSince = pressed ? Date.now() : null;
    this.snapshot = { ...this.snapshot, channels: { ...channels, pushToTalkPressed: pressed } };
    this.emitState();
    if (!pressed && heldFor >= HOLD_MIN_MS) {
      const line = ME_LINES[this.meIndex++ % ME_LINES.length];
      this.playLine(line, false);
    }
    return null;
  }

  setOriginalVolume(percent: unknown): null {
    if (typeof percent !== "number" || !Number.isInteger(percent) || percent < 0 || percent > 100) {
      throw fail("invalid_argument", "percent must be an integer from 0 to 100");
    }
    this.snapshot = { ...this.snapshot, channels: { ...this.snapshot.channels, originalVolumePercent: percent } };
    this.emitState();
    return null;
  }

  setLanguages(pair: T.LanguagePair): null {
    this.settings = { ...this.settings, languages: { ...pair } };
    this.snapshot = { ...this.snapshot, languages: { ...pair } };
    this.emit("settings:changed", this.settings);
    this.emitState();
    return null;
  }

  setOverlayVisible(visible: boolean): null {
    this.overlayPoppedOut = visible;
    this.overlayClosed = !visible;
    this.recomputeOverlay(true);
    return null;
  }

  /** The main window shown or hidden drives the automatic overlay. */
  setMainHidden(hidden: boolean): void {
    this.mainHidden = hidden;
    if (!hidden) this.overlayPoppedOut = false;
    this.recomputeOverlay(true);
  }

  private recomputeOverlay(emit: boolean): void {
    const s = this.snapshot;
    const running = s.status === "live" || s.status === "paused";
    const policy = this.settings.overlayPolicy;
    const visible = running && policy !== "never" && !this.overlayClosed && (this.overlayPoppedOut || (policy === "auto" && this.mainHidden));
    if (visible === s.overlayVisible) return;
    this.snapshot = { ...s, overlayVisible: visible };
    if (emit) this.emitState();
  }

  // ---- scripted lines

  private stopLines(): void {
    for (const id of this.lineTimers) clearTimeout(id);
    this.lineTimers.clear();
    this.speaking = { them: false, me: false };
  }

  private scheduleNextLine(delay: number): void {
    this.after(delay, () => {
      if (this.snapshot.status !== "live") return;
      const speakOff = this.snapshot.channels.speakMode === "off";
      const wantMe = this.lineCounter % 3 === 2 && !speakOff;
      const line = wantMe ? ME_LINES[this.meIndex++ % ME_LINES.length] : THEM_LINES[this.themIndex++ % THEM_LINES.length];
      this.playLine(line, true);
    }, this.lineTimers);
  }

  private playLine(script: ScriptLine, continueAfter: boolean): void {
    const pair = this.snapshot.languages;
    const mine = script.stream === "me";
    const sourcePieces = textPieces(script.source);
    const targetPieces = textPieces(script.target);
    const steps = clamp(Math.round(sourcePieces.length / 2), 4, 9);
    const id = `line-${++this.lineCounter}`;
    const startMs = this.snapshot.startedAtUnixMs ? Date.now() - this.snapshot.startedAtUnixMs : 0;
    const pttMode = mine && this.snapshot.channels.speakMode === "pushToTalk" && continueAfter;
    if (pttMode) this.holdPushToTalk(true);
    this.speaking[script.stream] = true;
    const base: T.Segment = {
      id, stream: script.stream, speaker: script.speaker, sourceLang: mine ? pair.mine : pair.theirs,
      targetLang: mine ? pair.theirs : pair.mine, sourceText: "", targetText: "", polishedTarget: null,
      stability: "partial", startMs, endMs: null, glossaryHits: [], spoken: false,
    };
    const share = (pieces: string[], k: number) => pieces.slice(0, Math.round((pieces.length * k) / steps)).join("");
    const lastStep = this.options.scene === "mockup" ? Math.ceil(steps / 2) : steps;
    for (let t = 1; t <= lastStep; t++) {
      this.after((t - 1) * STEP_MS, () => {
        this.putSegment({ ...base, sourceText: share(sourcePieces, t), targetText: share(targetPieces, t - 1) });
      }, this.lineTimers);
    }
    if (this.options.scene === "mockup") return;
    this.after((steps + 1) * STEP_MS + 200, () => {
      const channels = this.snapshot.channels;
      const hits = this.placeHits(script.target);
      const final: T.Segment = {
        ...base, sourceText: script.source, targetText: script.target, stability: "final",
        endMs: startMs + (steps + 1) * STEP_MS + 200, glossaryHits: hits,
        spoken: mine ? channels.speakMode !== "off" : channels.listen,
      };
      this.putSegment(final);
      this.speaking[script.stream] = false;
      if (pttMode) this.holdPushToTalk(false);
      if (this.settings.polishEnabled && script.polished) {
        this.after(1400, () => this.putSegment({ ...final, polishedTarget: script.polished!, glossaryHits: this.placeHits(script.polished!) }), this.lineTimers);
      }
      if (continueAfter) this.scheduleNextLine(1400 + Math.floor(Math.random() * 1200));
    }, this.lineTimers);
  }

  private holdPushToTalk(pressed: boolean): void {
    this.snapshot = { ...this.snapshot, channels: { ...this.snapshot.channels, pushToTalkPressed: pressed } };
    this.emitState();
  }

  /** Marks where glossary targets occur in a translation and counts the hits on the terms. */
  private placeHits(text: string): T.GlossaryHit[] {
    const hits: T.GlossaryHit[] = [];
    for (const term of this.glossary) {
      const shown = term.target ?? term.source;
      const at = text.indexOf(shown);
      if (at < 0) continue;
      hits.push({ termId: term.id, start: at, end: at + shown.length });
      term.hitCount += 1;
      term.lastHitUnixMs = Date.now();
    }
    return hits.sort((a, b) => a.start - b.start);
  }

  private putSegment(segment: T.Segment): void {
    const at = this.segments.findIndex((s) => s.id === segment.id);
    if (at >= 0) this.segments[at] = segment;
    else this.segments.push(segment);
    if (this.segments.length > MAX_RECENT) this.segments.splice(0, this.segments.length - MAX_RECENT);
    this.emit("session:segment", { segment });
  }

  private tickLevels(): void {
    const s = this.snapshot;
    if (!(s.status === "live" || s.status === "paused" || s.channels.pushToTalkPressed)) return;
    const meter = (speaking: boolean): T.Meter => ({
      rmsDb: speaking ? -12 - Math.random() * 16 : -72 - Math.random() * 8, speaking,
    });
    const meSpeaking = this.speaking.me || s.channels.pushToTalkPressed;
    this.emit("session:levels", {
      them: meter(this.speaking.them), me: meter(meSpeaking),
      themTranslated: meter(this.speaking.them && s.channels.listen), meTranslated: meter(meSpeaking && s.channels.speakMode !== "off"),
    });
  }

  private tickMetrics(): void {
    if (this.snapshot.status !== "live") return;
    const jitter = () => Math.round(Math.random() * 200 - 100);
    this.metrics = {
      them: { firstTextMs: 900, firstAudioMs: 1700, lagMs: 2400 + jitter(), reconnects: 0, droppedFrames: 0 },
      me: { firstTextMs: 800, firstAudioMs: 1500, lagMs: 2100 + jitter(), reconnects: 0, droppedFrames: 0 },
    };
    this.emit("session:metrics", this.metrics);
  }

  // ---- alerts

  raiseAlert(kindName: T.AlertKindName): T.Alert {
    const sample = ALERT_SAMPLES[kindName];
    const alert: T.Alert = {
      id: `alert-${++this.alertCounter}`, kind: copy(sample.kind), severity: sample.severity,
      actions: sample.actions.map((id, i) => ({ id, primary: i === 0 })), raisedAtUnixMs: Date.now(),
    };
    this.alerts.push(alert);
    this.emit("app:alert", alert);
    if (kindName === "echoDetected") this.setChannel({ speakMode: "pushToTalk" });
    return alert;
  }

  runAlertAction(request: T.AlertActionRequest): null {
    const alert = this.alerts.find((a) => a.id === request.alertId);
    if (!alert) throw fail("not_found", `no active alert ${request.alertId}`);
    switch (request.action) {
      case "resumeListen":
        this.setChannel({ listen: true });
        break;
      case "keepContinuousSpeak":
        this.setChannel({ speakMode: "continuous" });
        break;
      case "hideOverlayWhileSharing":
        this.setOverlayVisible(false);
        break;
      case "restartTranslation":
        if (this.snapshot.status === "idle") {
          this.startSession({ meetingBundleId: null, languages: this.settings.languages, channels: this.settings.defaultChannels, saveTranscript: this.settings.saveTranscripts });
        }
        break;
      case "useStandardVoice":
        this.saveSettings({ ...this.settings, voiceCloneEnabled: false });
        break;
      case "openProviderSettings":
        this.host.showMainWindow("/settings/account");
        break;
      case "showSetupGuide": {
        const step = alert.kind.kind === "permissionMissing" ? "permissions" : alert.kind.kind === "driverNotInstalled" ? "device" : "connect";
        this.host.showMainWindow(`/onboarding?step=${step}`);
        break;
      }
      case "openSystemSettings":
        this.host.openSystemSettings(alert.kind.kind === "permissionMissing" ? alert.kind.permission : "systemAudio");
        break;
      default:
        break;
    }
    this.alerts = this.alerts.filter((a) => a.id !== alert.id);
    this.emit("app:alert-cleared", alert.id);
    return null;
  }

  // ---- settings and hotkeys

  saveSettings(settings: T.Settings): T.Settings {
    this.settings = copy(settings);
    writePreviewSettings(this.settings);
    const chosen = this.outputs.find((o) => o.uid === settings.listenOutputDevice) ?? this.outputs.find((o) => o.isSystemDefault)!;
    this.devices.output = chosen.isHeadphones
      ? { state: "ok", name: chosen.name, detail: "output.headphones" }
      : { state: "warning", name: chosen.name, detail: "output.speakersEchoRisk" };
    if (this.snapshot.status === "idle") {
      this.snapshot = { ...this.snapshot, languages: { ...settings.languages }, channels: { ...settings.defaultChannels } };
    }
    this.recomputeOverlay(true);
    this.emit("settings:changed", this.settings);
    return this.settings;
  }

  setHotkey(update: T.HotkeyUpdate): T.Settings {
    const shortcut = update.shortcut ?? defaultSettings(0).hotkeys[update.action];
    const parts = shortcut.split("+").map((p) => p.trim().toLowerCase()).filter(Boolean);
    const hasModifier = parts.some((p) => ["ctrl", "control", "alt", "option", "super", "cmd", "command", "meta"].includes(p));
    if (parts.length < 2 || !hasModifier) throw fail("hotkey.invalid", shortcut);
    const key = (text: string) => text.split("+").map((p) => p.trim().toLowerCase()).filter(Boolean).sort().join("+");
    const clash = (Object.keys(this.settings.hotkeys) as T.HotkeyAction[]).some(
      (action) => action !== update.action && key(this.settings.hotkeys[action]) === key(shortcut),
    );
    if (clash) throw fail("hotkey.duplicate", shortcut);
    if (key(shortcut) === "space+super") throw fail("hotkey.taken", "the system uses this shortcut");
    return this.saveSettings({ ...this.settings, hotkeys: { ...this.settings.hotkeys, [update.action]: shortcut } });
  }

  saveCredential(input: T.ProviderCredentialInput): null {
    if (!input.value.trim()) throw fail("invalid_argument", "the value is empty");
    if (input.field === "apiKey" || input.field === "accessToken") {
      this.providers = this.providers.map((p) => (p.id === input.id ? { ...p, configured: true, credentialSource: "keychain" } : p));
    }
    return null;
  }

  // ---- history and glossary

  private saveMeeting(finals: T.Segment[]): string {
    const id = `meeting-new-${this.meetings.length + 1}`;
    const started = this.snapshot.startedAtUnixMs ?? Date.now();
    const meeting: SampleMeeting = {
      summary: {
        id, title: this.snapshot.meeting?.name ?? "Meeting", appName: this.snapshot.meeting?.name ?? "",
        startedAtUnixMs: started, durationMs: Math.max(0, Date.now() - started), languages: { ...this.snapshot.languages },
        speakerCount: new Set(finals.map((s) => (s.stream === "me" ? "me" : s.speaker?.id ?? "unknown"))).size,
        headline: null, summaryState: "none",
      },
      recap: null, aiSummary: null, segments: () => finals.map((s) => copy(s)),
      otherAccount: this.options.summary === "otherAccount", synced: this.options.summary !== "notSynced",
    };
    this.meetings.unshift(meeting);
    this.followNewMeetingSummary(meeting);
    return id;
  }

  private followNewMeetingSummary(meeting: SampleMeeting): void {
    const option = this.options.summary;
    if (option === "notSynced" || option === "otherAccount") return;
    const set = (state: T.SummaryState, extra: Partial<T.SummaryStatus> = {}) => {
      meeting.summary.summaryState = state;
      this.summaryStates.set(meeting.summary.id, { ...this.summaryStatus(meeting), state, ...extra });
      this.emit("meeting:updated", meeting.summary.id);
    };
    if (option === "skipped") return set("skipped");
    if (option === "offline") return set("pending", { offline: true });
    if (option === "pending") return set("pending");
    const begin = () => {
      set("running");
      this.after(option === "failed" ? 6000 : 9000, () =>
        option === "failed" ? set("failed", { error: "summary.unavailable" }) : this.finishSummary(meeting));
    };
    if (option === "uploading") {
      set("pending", { uploading: true });
      this.after(5000, begin);
    } else begin();
  }

  private finishSummary(meeting: SampleMeeting): void {
    meeting.summary.summaryState = "ready";
    meeting.summary.headline = "Launch plan agreed";
    meeting.recap = { bullets: ["Launch plan agreed"], actionItems: [{ text: "Send the test report", owner: "me", due: null, done: false }] };
    meeting.aiSummary = {
      title: meeting.summary.title, overview: ["The launch plan and the unit price were agreed."],
      decisions: [{ text: "Keep the unit price at 19.50", status: "agreed", line: null }],
      actionItems: [{ task: "Send the test report", owner: { key: "me", me: true, name: null }, due: null, line: null, recapIndex: 0, done: false }],
      questions: [], chapters: [{ title: "Launch plan", points: ["Agreed"], line: null }],
    };
    this.summaryStates.set(meeting.summary.id, { ...this.summaryStatus(meeting), state: "ready" });
    this.emit("meeting:updated", meeting.summary.id);
  }

  private meeting(id: string): SampleMeeting {
    const meeting = this.meetings.find((m) => m.summary.id === id);
    if (!meeting) throw fail("not_found", `meeting ${id}`);
    return meeting;
  }

  summaryStatus(meeting: SampleMeeting): T.SummaryStatus {
    return this.summaryStates.get(meeting.summary.id) ?? {
      state: meeting.summary.summaryState, error: null, synced: meeting.synced,
      offline: this.options.summary === "offline", otherAccount: meeting.otherAccount, uploading: false,
    };
  }

  listMeetings(q: T.MeetingListQuery): T.Page<T.MeetingSummary> {
    const search = (q.search ?? "").trim().toLowerCase();
    const all = this.meetings
      .map((m) => m.summary)
      .filter((m) => !search || [m.title, m.appName, m.headline ?? ""].some((t) => t.toLowerCase().includes(search)))
      .sort((a, b) => b.startedAtUnixMs - a.startedAtUnixMs);
    const limit = clamp(q.limit, 1, 200);
    return { items: all.slice(q.offset, q.offset + limit), total: all.length };
  }

  getMeeting(id: string): T.MeetingDetail {
    const meeting = this.meeting(id);
    const finals = meeting.segments().filter((s) => s.stability === "final");
    const speakers: T.MeetingDetail["speakers"] = [];
    for (const s of finals) {
      const key = s.stream === "me" ? "me" : s.speaker?.id ?? "unknown";
      if (!speakers.some((x) => x.key === key)) speakers.push({ key, label: s.stream === "me" ? null : s.speaker?.label ?? null, me: key === "me" });
    }
    const hitCounts = new Map<string, number>();
    for (const s of finals) for (const h of s.glossaryHits) hitCounts.set(h.termId, (hitCounts.get(h.termId) ?? 0) + 1);
    const glossaryHits = [...hitCounts].flatMap(([termId, count]) => {
      const term = this.glossary.find((t) => t.id === termId);
      return term ? [{ termId, source: term.source, target: term.target, count }] : [];
    });
    return {
      summary: meeting.summary, recap: meeting.recap, glossaryHits, speakers, segmentCount: finals.length,
      aiSummary: meeting.aiSummary, summaryStatus: this.summaryStatus(meeting),
    };
  }

  listSegments(q: T.SegmentQuery): T.Page<T.Segment> {
    const search = (q.search ?? "").trim().toLowerCase();
    const all = this.meeting(q.meetingId)
      .segments()
      .filter((s) => s.stability === "final")
      .filter((s) => q.speaker === null || (s.stream === "me" ? "me" : s.speaker?.id ?? "unknown") === q.speaker)
      .filter((s) => !search || s.sourceText.toLowerCase().includes(search) || (s.polishedTarget ?? s.targetText).toLowerCase().includes(search))
      .sort((a, b) => a.startMs - b.startMs);
    const limit = clamp(q.limit, 1, 200);
    return { items: all.slice(q.offset, q.offset + limit), total: all.length };
  }

  requestSummary(id: string): T.SummaryStatus {
    const meeting = this.meeting(id);
    if (!meeting.synced) throw fail("summary.not_synced", "recorded while signed out");
    if (meeting.otherAccount) throw fail("summary.other_account", "recorded with another account");
    if (this.options.summary === "offline") throw fail("summary.offline", "the server cannot be reached");
    meeting.summary.summaryState = "pending";
    this.summaryStates.set(id, { ...this.summaryStatus(meeting), state: "pending", error: null });
    this.emit("meeting:updated", id);
    this.after(5000, () => this.finishSummary(meeting));
    return this.summaryStatus(meeting);
  }

  listGlossary(q: T.GlossaryQuery): T.GlossaryTerm[] {
    const search = (q.search ?? "").trim().toLowerCase();
    return this.glossary
      .filter((t) => (q.scope === null || t.scope === q.scope) && (q.sourceLang === null || t.sourceLang === q.sourceLang) && (q.targetLang === null || t.targetLang === q.targetLang))
      .filter((t) => !search || t.source.toLowerCase().includes(search) || (t.target ?? "").toLowerCase().includes(search))
      .sort((a, b) => b.hitCount - a.hitCount || a.source.localeCompare(b.source));
  }

  upsertTerm(input: T.GlossaryTermInput): T.GlossaryTerm {
    const source = input.source.trim();
    const target = input.target?.trim() || null;
    if (!source) throw fail("invalid_argument", "glossary source is empty");
    if (input.mode === "translate" && !target) throw fail("invalid_argument", "glossary target is empty");
    const existing = this.glossary.find((t) => t.id === input.id);
    const term: T.GlossaryTerm = {
      id: existing?.id ?? `term-${++this.termCounter}`, source, target, mode: input.mode, scope: input.scope,
      sourceLang: input.sourceLang, targetLang: input.targetLang, hitCount: existing?.hitCount ?? 0,
      lastHitUnixMs: existing?.lastHitUnixMs ?? null, createdAtUnixMs: existing?.createdAtUnixMs ?? Date.now(),
    };
    this.glossary = existing ? this.glossary.map((t) => (t.id === term.id ? term : t)) : [...this.glossary, term];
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
      const existing = this.glossary.find((t) => t.scope === scope && t.sourceLang === request.sourceLang && t.targetLang === request.targetLang && t.source.toLowerCase() === cells[0].toLowerCase());
      this.upsertTerm({ id: existing?.id ?? null, source: cells[0], target: keep ? null : target, mode: keep ? "keepOriginal" : "translate", scope, sourceLang: request.sourceLang, targetLang: request.targetLang });
      imported++;
    });
    return { imported, skipped };
  }

  openActionItems(limit: number): T.OpenActionItem[] {
    const n = clamp(limit || 1, 1, 100);
    return this.meetings
      .slice()
      .sort((a, b) => b.summary.startedAtUnixMs - a.summary.startedAtUnixMs)
      .flatMap((m) => (m.recap?.actionItems ?? []).map((item, index) => ({ m, item, index })))
      .filter(({ item }) => !item.done)
      .slice(0, n)
      .map(({ m, item, index }) => ({ meetingId: m.summary.id, meetingTitle: m.summary.title, meetingStartedAtUnixMs: m.summary.startedAtUnixMs, index, item }));
  }

  setActionItemDone(update: T.ActionItemUpdate): null {
    const items = this.meeting(update.meetingId).recap?.actionItems ?? [];
    if (update.index < 0 || update.index >= items.length) throw fail("invalid_argument", "index out of range");
    items[update.index].done = update.done;
    return null;
  }

  // ---- account and update

  private initialAccount(now: number): T.AccountState {
    const profile: T.AccountProfile = { userId: "user-1", name: "Lin Wei", email: "lin.wei@example.com", avatarUrl: null, signInMethods: ["email"] };
    const signedOut = (reason: T.AccountState["signedOutReason"], error: T.AccountState["signInError"] = null): T.AccountState => ({
      status: "signedOut", signedOutReason: reason, signIn: null, signInError: error, account: null, refreshedAtMs: null,
    });
    switch (this.options.account) {
      case "signedOut": return signedOut(null);
      case "replaced": return signedOut("replaced");
      case "revoked": return signedOut("revoked");
      case "expired": return signedOut(null, "expired");
      case "loading": return { ...signedOut(null), status: "loading" };
      case "waiting": return { ...signedOut(null), status: "waiting", signIn: this.signInRecord(now) };
      default: return { status: "signedIn", signedOutReason: null, signIn: null, signInError: null, account: profile, refreshedAtMs: now };
    }
  }

  private signInRecord(now: number): NonNullable<T.AccountState["signIn"]> {
    return { confirmationCode: "K7Q-4MZ", url: "https://velmora.example/app/authorize?code=K7Q-4MZ", expiresAtMs: now + 600_000 };
  }

  private setAccount(state: T.AccountState): T.AccountState {
    this.account = state;
    this.emit("account:changed", state);
    return state;
  }

  signIn(): T.AccountState {
    const state = this.setAccount({ ...this.account, status: "waiting", signIn: this.signInRecord(Date.now()), signInError: null });
    this.after(2500, () => {
      if (this.account.status !== "waiting") return;
      this.options.account = "signedIn";
      this.setAccount(this.initialAccount(Date.now()));
      this.providers = this.providers.map((p) => (p.id === "mock" ? p : { ...p, configured: true, credentialSource: "account" }));
    });
    return state;
  }

  signOut(request: T.SignOutRequest): T.AccountState {
    if (this.active) this.stopSession();
    console.info(`[mock] sign out (delete local data: ${request.deleteLocalData})`);
    return this.setAccount({ status: "signedOut", signedOutReason: "userSignedOut", signIn: null, signInError: null, account: null, refreshedAtMs: null });
  }

  cancelSignIn(): T.AccountState {
    return this.setAccount({ ...this.account, status: "signedOut", signIn: null, signInError: "cancelled" });
  }

  refreshAccount(): T.AccountState {
    return this.setAccount({ ...this.account, refreshedAtMs: Date.now() });
  }

  private initialUpdate(): T.UpdateState {
    const base: T.UpdateState = { status: "upToDate", currentVersion: VERSION, available: null, progress: null, lastCheckedMs: Date.now(), errorCode: null, enabled: true };
    const available = (mandatory: boolean): T.AvailableUpdate => ({ version: "0.2.0", notes: "Faster subtitles and a clearer overlay.", pubDate: "2026-12-01T09:00:00Z", mandatory });
    switch (this.options.update) {
      case "available": return { ...base, status: "downloading", available: available(false), progress: 0 };
      case "ready": return { ...base, status: "ready", available: available(false) };
      case "mandatory": return { ...base, status: "ready", available: available(true) };
      case "failed": return { ...base, status: "failed", errorCode: "update.network" };
      default: return base;
    }
  }

  private setUpdate(state: T.UpdateState): T.UpdateState {
    this.update = state;
    this.emit("update:state", state);
    return state;
  }

  private runDownload(): void {
    this.after(600, () => {
      const progress = Math.min(100, (this.update.progress ?? 0) + 20);
      if (progress >= 100) this.setUpdate({ ...this.update, status: "ready", progress: null });
      else {
        this.setUpdate({ ...this.update, progress });
        this.runDownload();
      }
    });
  }

  checkForUpdates(): T.UpdateState {
    const keep = this.update.status === "downloading" || this.update.status === "ready";
    return this.setUpdate({ ...this.update, status: keep ? this.update.status : "upToDate", errorCode: null, lastCheckedMs: Date.now() });
  }

  installUpdate(): null {
    if (this.active) throw fail("update.session_active", "a session is running");
    if (this.update.status !== "ready" || !this.update.available) throw fail("update.not_ready", "no update is downloaded");
    console.info(`[mock] would install ${this.update.available.version} and restart`);
    this.setUpdate({ ...this.update, status: "upToDate", currentVersion: this.update.available.version, available: null, progress: null });
    return null;
  }

  installVirtualMic(): boolean {
    this.devices.virtualMic = { state: "warning", name: this.apps[0].name, detail: "virtualMic.notSelected" };
    this.driver = { ...this.driver, installedVersion: this.driver.bundledVersion, needsReinstall: false };
    return true;
  }

  requestPermission(kind: T.PermissionKind): T.PermissionState {
    if (this.options.windows) return this.permissions[kind];
    this.permissions = { ...this.permissions, [kind]: "granted" };
    return "granted";
  }

  quit(): null {
    if (this.active) this.stopSession();
    this.host.quitApp();
    return null;
  }

  setAccessibility(prefs: T.AccessibilityPrefs): void {
    this.accessibility = { ...prefs };
    this.emit("app:accessibility", this.accessibility);
  }
}

/** The glossary import's CSV grammar: quoted stretches anywhere in a cell, "" inside quotes, CR dropped outside quotes. */
export function parseCsvRows(text: string): string[][] {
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

type Args = Record<string, unknown>;
const arg = <V>(args: Args, key: string) => args[key] as V;

function buildHandlers(e: MockEngine, host: HostOperations): MockRuntime["handlers"] {
  const handlers: Record<string, (args: Args) => unknown> = {
    get_session_snapshot: () => e.snapshotReply(),
    start_session: (a) => e.startSession(arg(a, "request")),
    stop_session: () => e.stopSession(),
    pause_session: () => e.setPaused(true),
    resume_session: () => e.setPaused(false),
    set_channel: (a) => e.setChannel(arg(a, "request")),
    set_push_to_talk: (a) => e.setPushToTalk(arg(a, "pressed")),
    set_original_volume: (a) => e.setOriginalVolume(a.percent),
    set_languages: (a) => e.setLanguages(arg(a, "request")),
    set_overlay_visible: (a) => e.setOverlayVisible(arg(a, "visible")),
    list_meeting_apps: () => e.apps,
    get_device_status: () => e.devices,
    list_output_devices: () => e.outputs,
    get_permissions: () => e.permissions,
    request_permission: (a) => e.requestPermission(arg(a, "kind")),
    run_alert_action: (a) => e.runAlertAction(arg(a, "request")),
    list_meetings: (a) => e.listMeetings(arg(a, "request")),
    get_meeting: (a) => e.getMeeting(arg(a, "id")),
    list_meeting_segments: (a) => e.listSegments(arg(a, "request")),
    delete_meeting: (a) => {
      e.getMeeting(arg(a, "id"));
      e.meetings = e.meetings.filter((m) => m.summary.id !== a.id);
      return null;
    },
    export_meeting: (a) => {
      const request = arg<T.ExportMeetingRequest>(a, "request");
      e.getMeeting(request.id);
      if (request.format === "docx") throw fail("invalid_argument", "only Markdown export is available");
      return null;
    },
    list_glossary: (a) => e.listGlossary(arg(a, "request")),
    upsert_glossary_term: (a) => e.upsertTerm(arg(a, "request")),
    delete_glossary_term: (a) => {
      e.glossary = e.glossary.filter((t) => t.id !== a.id);
      return null;
    },
    import_glossary_csv: (a) => e.importCsv(arg(a, "request")),
    get_settings: () => e.settings,
    update_settings: (a) => e.saveSettings(arg(a, "settings")),
    get_provider_status: () => e.providers,
    save_provider_credential: (a) => e.saveCredential(arg(a, "request")),
    get_active_alerts: () => e.alerts,
    show_main_window: (a) => {
      host.showMainWindow(arg<string | null>(a, "route"));
      return null;
    },
    set_tray_menu: (a) => {
      host.setTrayMenu(arg(a, "request"));
      return null;
    },
    set_hotkey: (a) => e.setHotkey(arg(a, "request")),
    suspend_hotkeys: () => null,
    quit_app: () => e.quit(),
    log_ui_error: (a) => {
      console.warn(`[mock] ui: ${String(a.line).slice(0, 1000)}`);
      return null;
    },
    get_accessibility_prefs: () => e.accessibility,
    set_action_item_done: (a) => e.setActionItemDone(arg(a, "request")),
    open_system_settings: (a) => {
      host.openSystemSettings(arg(a, "kind"));
      return null;
    },
    install_virtual_mic: () => e.installVirtualMic(),
    list_open_action_items: (a) => e.openActionItems(arg(a, "limit")),
    get_account: () => e.account,
    sign_in: () => e.signIn(),
    cancel_sign_in: () => e.cancelSignIn(),
    sign_out: (a) => e.signOut(arg(a, "request")),
    refresh_account: () => e.refreshAccount(),
    open_account_page: (a) => {
      console.info(`[mock] would open the website: ${String(a.page)}`);
      return null;
    },
    get_update_state: () => e.update,
    check_for_updates: () => e.checkForUpdates(),
    install_update: () => e.installUpdate(),
    get_driver_status: () => e.driver,
    refresh_meeting_summary: (a) => {
      const id = arg<string>(a, "id");
      e.getMeeting(id);
      return e.summaryStatus(e.meetings.find((m) => m.summary.id === id)!);
    },
    request_meeting_summary: (a) => e.requestSummary(arg(a, "id")),
  };
  return handlers;
}

export function createMockRuntime(options: PreviewOptions, host: HostOperations): MockRuntime {
  const engine = new MockEngine(options, host);
  const handlers = buildHandlers(engine, host);
  return {
    kind: "mock",
    handlers,
    engine,
    controls: {
      raiseAlert: (kind) => engine.raiseAlert(kind),
      setAccessibility: (prefs) => engine.setAccessibility(prefs),
      alertKinds: ALERT_KINDS,
    },
    invoke(command, args = {}) {
      const handler = handlers[command];
      if (!handler) return Promise.reject(fail("internal", `No mock for ${command}`));
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(copy(handler(args)));
          } catch (error) {
            reject(error);
          }
        }, INVOKE_DELAY_MS);
      });
    },
    listen: (event, handler) => Promise.resolve(engine.listen(event, handler)),
    windows: { setCurrentSize: () => Promise.resolve(), setCurrentHeightKeepingBottom: () => Promise.resolve() },
    dispose: () => engine.dispose(),
  };
}

export const browserHost: HostOperations = {
  showMainWindow: (route) => {
    window.open(`/#${route ?? ""}`, "velm-main");
  },
  setTrayMenu: () => {},
  openSystemSettings: (kind) => {
    const place = { windows: "Windows Settings › Privacy & security", linux: "Sound settings", macos: "System Settings › Privacy" }[detectPlatform()];
    console.info(`[mock] would open ${place} › ${kind}`);
  },
  quitApp: () => {
    document.documentElement.dataset.mockQuit = "true";
  },
};

let single: MockRuntime | null = null;

/** Press and release of push-to-talk from the keyboard, and the main window's visibility. */
function installPageHooks(runtime: MockRuntime, kind: PreviewOptions["window"]): void {
  if (kind === "main") {
    document.addEventListener("visibilitychange", () => runtime.engine.setMainHidden(document.visibilityState === "hidden"));
  }
  window.addEventListener("keydown", (event) => {
    if (event.code === "Space" && event.altKey && !event.repeat) runtime.engine.setPushToTalk(true);
  });
  window.addEventListener("keyup", (event) => {
    if (event.code === "Space" || event.key === "Alt") runtime.engine.setPushToTalk(false);
  });
}

export function getMockRuntime(): MockRuntime {
  if (single) return single;
  const kind = windowKindOf(document);
  const options = readOptions(window.location.search, kind, detectPlatform() !== "macos");
  single = createMockRuntime(options, browserHost);
  installPageHooks(single, kind);
  (window as unknown as { __velmMock: MockControls }).__velmMock = single.controls;
  return single;
}
