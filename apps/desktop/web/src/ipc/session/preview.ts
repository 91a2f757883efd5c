// The preview's session: the scripted meeting with its lines, meters and metrics, the
// channels, push-to-talk, the overlay rule, and the alerts with their actions.
import { arg, clamp, copy, fail, type Handlers, type PreviewBackend } from "../../preview/backend";
import { ME_LINES, THEM_LINES, scriptedTranscript, textPieces, type ScriptLine } from "../../preview/samples";
import type { DevicesPreview } from "../devices/preview";
import type { GlossaryPreview } from "../glossary/preview";
import type { MeetingsPreview } from "../meetings/preview";
import type { SettingsPreview } from "../settings/preview";
import type { Settings } from "../settings/types";
import type * as T from "./types";

const MAX_RECENT = 400;
const STEP_MS = 360;
const LEVELS_MS = 66;
const HOLD_MIN_MS = 500;

type Timer = ReturnType<typeof setTimeout>;

/** The other families the session reads and feeds. */
export interface SessionNeeds {
  settings: SettingsPreview;
  devices: DevicesPreview;
  glossary: GlossaryPreview;
  meetings: MeetingsPreview;
  /** True while a mandatory update waits to be installed. */
  updateRequired: () => boolean;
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
  meetingHeld: { kind: { kind: "meetingHeld" }, severity: "warning", actions: ["dismiss"] },
  heldMeetingsSaved: { kind: { kind: "heldMeetingsSaved", meetings: 1 }, severity: "info", actions: ["dismiss"] },
  heldMeetingsLost: { kind: { kind: "heldMeetingsLost" }, severity: "warning", actions: ["dismiss"] },
};

export class SessionPreview {
  snapshot: T.SessionSnapshot;
  segments: T.Segment[] = [];
  metrics: T.SessionMetrics = { them: emptyMetrics(), me: emptyMetrics() };
  alerts: T.Alert[] = [];

  private lineTimers = new Set<Timer>();
  private alertCounter = 0;
  private lineCounter = 0;
  private themIndex = 0;
  private meIndex = 0;
  private pttSince: number | null = null;
  private speaking = { them: false, me: false };
  private overlayPoppedOut = false;
  private overlayClosed = false;
  private mainHidden: boolean;

  constructor(private readonly backend: PreviewBackend, private readonly needs: SessionNeeds, now: number) {
    const settings = needs.settings.current;
    // A page opened alone in the preview stands for a program whose main window is out of sight.
    this.mainHidden = backend.options.window !== "main";
    this.snapshot = {
      status: "idle", meeting: null, languages: { ...settings.languages }, channels: { ...settings.defaultChannels },
      them: stream("them", "off"), me: stream("me", "off"), overlayVisible: false,
      saveTranscript: settings.saveTranscripts, startedAtUnixMs: null, lastError: null,
    };
    needs.settings.onSaved((saved) => this.followSettings(saved));
    if (backend.options.session === "live") this.joinMidMeeting(now);
    backend.every(LEVELS_MS, () => this.tickLevels());
    backend.every(1000, () => this.tickMetrics());
  }

  get active(): boolean {
    return this.snapshot.status === "live" || this.snapshot.status === "paused" || this.snapshot.status === "starting";
  }

  private emitState(): void {
    this.backend.emit("session:state", this.snapshot);
  }

  private after(ms: number, fn: () => void): void {
    this.backend.after(ms, fn);
  }

  // ---- session

  private joinMidMeeting(now: number): void {
    this.snapshot = {
      ...this.snapshot, status: "live", meeting: this.needs.devices.apps[0], startedAtUnixMs: now - 8 * 60_000,
      them: stream("them", "streaming"), me: stream("me", this.snapshot.channels.speakMode === "off" ? "off" : "streaming"),
    };
    const earlier = scriptedTranscript("live", 6, 9000).map((s, i) => ({ ...s, id: `line-0${i}`, startMs: 400_000 + i * 9000 }));
    this.segments = earlier;
    this.recomputeOverlay(false);
    this.scheduleNextLine(this.backend.options.scene === "mockup" ? 0 : 900);
  }

  snapshotReply(): T.SessionSnapshotReply {
    return { state: this.snapshot, recentSegments: this.segments.slice(-80), metrics: this.metrics };
  }

  startSession(request: T.StartSessionRequest): T.SessionSnapshotReply {
    if (this.needs.updateRequired()) throw fail("app.update_required", "a mandatory update must be installed before translating");
    if (this.active) throw fail("session.already_running", "a session is already running");
    if (!this.needs.settings.anyProviderConfigured) throw fail("provider.not_configured", "no translation service is configured");
    const apps = this.needs.devices.apps;
    const meeting = apps.find((a) => a.bundleId === request.meetingBundleId) ?? apps.find((a) => a.inCall) ?? null;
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
      const { meeting, startedAtUnixMs, languages } = this.snapshot;
      this.snapshot = { ...this.snapshot, status: "idle", them: stream("them", "off"), me: stream("me", "off"), overlayVisible: false, startedAtUnixMs: null };
      this.metrics = { them: emptyMetrics(), me: emptyMetrics() };
      this.emitState();
      const finals = this.segments.filter((s) => s.stability === "final");
      if (this.snapshot.saveTranscript && finals.length > 0) {
        const id = this.needs.meetings.save({ app: meeting, startedAtUnixMs, languages, finals });
        this.backend.emit("app:navigate", `/meetings/${id}/ended`);
      }
    });
    return null;
  }

  /** Signing out and quitting end a running session first. */
  stopIfActive(): void {
    if (this.active) this.stopSession();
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
    this.needs.settings.setLanguages(pair);
    this.snapshot = { ...this.snapshot, languages: { ...pair } };
    this.emitState();
    return null;
  }

  /** A saved settings record refreshes the idle session and may change the overlay rule's answer. */
  private followSettings(settings: Settings): void {
    if (this.snapshot.status === "idle") {
      this.snapshot = { ...this.snapshot, languages: { ...settings.languages }, channels: { ...settings.defaultChannels } };
    }
    this.recomputeOverlay(true);
  }

  // ---- overlay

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
    const policy = this.needs.settings.current.overlayPolicy;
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

  private afterLine(ms: number, fn: () => void): void {
    this.backend.after(ms, fn, this.lineTimers);
  }

  private scheduleNextLine(delay: number): void {
    this.afterLine(delay, () => {
      if (this.snapshot.status !== "live") return;
      const speakOff = this.snapshot.channels.speakMode === "off";
      const wantMe = this.lineCounter % 3 === 2 && !speakOff;
      const line = wantMe ? ME_LINES[this.meIndex++ % ME_LINES.length] : THEM_LINES[this.themIndex++ % THEM_LINES.length];
      this.playLine(line, true);
    });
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
    const mockup = this.backend.options.scene === "mockup";
    const lastStep = mockup ? Math.ceil(steps / 2) : steps;
    for (let t = 1; t <= lastStep; t++) {
      this.afterLine((t - 1) * STEP_MS, () => {
        this.putSegment({ ...base, sourceText: share(sourcePieces, t), targetText: share(targetPieces, t - 1) });
      });
    }
    if (mockup) return;
    this.afterLine((steps + 1) * STEP_MS + 200, () => {
      const channels = this.snapshot.channels;
      const glossary = this.needs.glossary;
      const final: T.Segment = {
        ...base, sourceText: script.source, targetText: script.target, stability: "final",
        endMs: startMs + (steps + 1) * STEP_MS + 200, glossaryHits: glossary.placeHits(script.target),
        spoken: mine ? channels.speakMode !== "off" : channels.listen,
      };
      this.putSegment(final);
      this.speaking[script.stream] = false;
      if (pttMode) this.holdPushToTalk(false);
      if (this.needs.settings.current.polishEnabled && script.polished) {
        this.afterLine(1400, () => this.putSegment({ ...final, polishedTarget: script.polished!, glossaryHits: glossary.placeHits(script.polished!) }));
      }
      if (continueAfter) this.scheduleNextLine(1400 + Math.floor(Math.random() * 1200));
    });
  }

  private holdPushToTalk(pressed: boolean): void {
    this.snapshot = { ...this.snapshot, channels: { ...this.snapshot.channels, pushToTalkPressed: pressed } };
    this.emitState();
  }

  private putSegment(segment: T.Segment): void {
    const at = this.segments.findIndex((s) => s.id === segment.id);
    if (at >= 0) this.segments[at] = segment;
    else this.segments.push(segment);
    if (this.segments.length > MAX_RECENT) this.segments.splice(0, this.segments.length - MAX_RECENT);
    this.backend.emit("session:segment", { segment });
  }

  private tickLevels(): void {
    const s = this.snapshot;
    if (!(s.status === "live" || s.status === "paused" || s.channels.pushToTalkPressed)) return;
    const meter = (speaking: boolean): T.Meter => ({
      rmsDb: speaking ? -12 - Math.random() * 16 : -72 - Math.random() * 8, speaking,
    });
    const meSpeaking = this.speaking.me || s.channels.pushToTalkPressed;
    this.backend.emit("session:levels", {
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
    this.backend.emit("session:metrics", this.metrics);
  }

  // ---- alerts

  raiseAlert(kindName: T.AlertKindName): T.Alert {
    const sample = ALERT_SAMPLES[kindName];
    const alert: T.Alert = {
      id: `alert-${++this.alertCounter}`, kind: copy(sample.kind), severity: sample.severity,
      actions: sample.actions.map((id, i) => ({ id, primary: i === 0 })), raisedAtUnixMs: Date.now(),
    };
    this.alerts.push(alert);
    this.backend.emit("app:alert", alert);
    if (kindName === "echoDetected") this.setChannel({ speakMode: "pushToTalk" });
    return alert;
  }

  runAlertAction(request: T.AlertActionRequest): null {
    const alert = this.alerts.find((a) => a.id === request.alertId);
    if (!alert) throw fail("not_found", `no active alert ${request.alertId}`);
    this.runAction(request.action, alert.kind);
    this.alerts = this.alerts.filter((a) => a.id !== alert.id);
    this.backend.emit("app:alert-cleared", alert.id);
    return null;
  }

  private runAction(action: T.AlertActionId, kind: T.AlertKind): void {
    const { host } = this.backend;
    const settings = this.needs.settings;
    switch (action) {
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
          const s = settings.current;
          this.startSession({ meetingBundleId: null, languages: s.languages, channels: s.defaultChannels, saveTranscript: s.saveTranscripts });
        }
        break;
      case "useStandardVoice":
        settings.save({ ...settings.current, voiceCloneEnabled: false });
        break;
      case "openProviderSettings":
        host.showMainWindow("/settings/account");
        break;
      case "showSetupGuide": {
        const step = kind.kind === "permissionMissing" ? "permissions" : kind.kind === "driverNotInstalled" ? "device" : "connect";
        host.showMainWindow(`/onboarding?step=${step}`);
        break;
      }
      case "openSystemSettings":
        host.openSystemSettings(kind.kind === "permissionMissing" ? kind.permission : "systemAudio");
        break;
      default:
        break;
    }
  }

  handlers() {
    return {
      get_session_snapshot: () => this.snapshotReply(),
      start_session: (a) => this.startSession(arg(a, "request")),
      stop_session: () => this.stopSession(),
      pause_session: () => this.setPaused(true),
      resume_session: () => this.setPaused(false),
      set_channel: (a) => this.setChannel(arg(a, "request")),
      set_push_to_talk: (a) => this.setPushToTalk(arg(a, "pressed")),
      set_original_volume: (a) => this.setOriginalVolume(a.percent),
      set_languages: (a) => this.setLanguages(arg(a, "request")),
      set_overlay_visible: (a) => this.setOverlayVisible(arg(a, "visible")),
      get_active_alerts: () => this.alerts,
      run_alert_action: (a) => this.runAlertAction(arg(a, "request")),
    } satisfies Handlers;
  }
}
