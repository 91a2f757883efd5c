// The session's records: state, channels, segments, meters and alerts. Optional values arrive
// as null, never missing; field names and spellings are the program's JSON forms.
import type { MeetingApp, PermissionKind } from "../devices/types";
import type { AppError } from "../runtime";

export type StreamSide = "them" | "me";

export type ProviderKind = "openai" | "gemini" | "qwen" | "seed" | "mock";

export type SpeakMode = "off" | "pushToTalk" | "continuous";

export interface LanguagePair {
  mine: string;
  theirs: string;
}

export interface ChannelState {
  subtitles: boolean;
  listen: boolean;
  speakMode: SpeakMode;
  pushToTalkPressed: boolean;
  originalVolumePercent: number;
  micMuted: boolean;
}

export interface ChannelUpdate {
  subtitles?: boolean | null;
  listen?: boolean | null;
  speakMode?: SpeakMode | null;
  micMuted?: boolean | null;
}

export type SessionStatus = "idle" | "starting" | "live" | "paused" | "stopping" | "error";

export type StreamStatus = "off" | "connecting" | "streaming" | "reconnecting" | "failed";

export interface StreamState {
  kind: StreamSide;
  status: StreamStatus;
  provider: ProviderKind | null;
  lastError: AppError | null;
}

export interface SessionSnapshot {
  status: SessionStatus;
  meeting: MeetingApp | null;
  languages: LanguagePair;
  channels: ChannelState;
  them: StreamState;
  me: StreamState;
  overlayVisible: boolean;
  saveTranscript: boolean;
  startedAtUnixMs: number | null;
  lastError: AppError | null;
}

export interface Speaker {
  id: string;
  label: string | null;
}

export interface GlossaryHit {
  termId: string;
  start: number;
  end: number;
}

export interface Segment {
  id: string;
  stream: StreamSide;
  speaker: Speaker | null;
  sourceLang: string | null;
  targetLang: string;
  sourceText: string;
  targetText: string;
  polishedTarget: string | null;
  stability: "partial" | "final";
  startMs: number;
  endMs: number | null;
  glossaryHits: GlossaryHit[];
  spoken: boolean;
}

export interface StreamMetrics {
  firstTextMs: number | null;
  firstAudioMs: number | null;
  lagMs: number | null;
  reconnects: number;
  droppedFrames: number;
}

export interface SessionMetrics {
  them: StreamMetrics;
  me: StreamMetrics;
}

export interface Meter {
  rmsDb: number;
  speaking: boolean;
}

export interface Levels {
  them: Meter;
  me: Meter;
  themTranslated: Meter;
  meTranslated: Meter;
}

export interface SessionSnapshotReply {
  state: SessionSnapshot;
  recentSegments: Segment[];
  metrics: SessionMetrics;
}

export interface StartSessionRequest {
  meetingBundleId: string | null;
  languages: LanguagePair;
  channels: ChannelState;
  saveTranscript: boolean;
}

export type AlertActionId =
  | "dismiss"
  | "hideOverlayWhileSharing"
  | "moveOverlayToOtherDisplay"
  | "keepOverlayVisible"
  | "restartTranslation"
  | "useRealMicrophone"
  | "openSystemSettings"
  | "showSetupGuide"
  | "resumeListen"
  | "keepContinuousSpeak"
  | "useStandardVoice"
  | "openProviderSettings";

export type AlertKind =
  | { kind: "screenShareStarted" }
  | { kind: "virtualMicNotFed"; appName: string }
  | { kind: "virtualMicNotSelected"; appName: string }
  | { kind: "virtualMicFeedSelected"; appName: string }
  | { kind: "driverNotInstalled" }
  | { kind: "permissionMissing"; permission: PermissionKind }
  | { kind: "speakingTooFast"; stream: StreamSide; lagMs: number }
  | { kind: "echoDetected" }
  | { kind: "providerFailed"; provider: ProviderKind; stream: StreamSide; code: string }
  | { kind: "providerNotConfigured" }
  | { kind: "audioDeviceFailed"; code: string }
  | { kind: "meetingCaptureFailed"; appName: string }
  | { kind: "meetingRecordFailed"; code: string }
  | { kind: "meetingHeld" }
  | { kind: "heldMeetingsSaved"; meetings: number }
  | { kind: "heldMeetingsLost" };

export type AlertKindName = AlertKind["kind"];

export type AlertSeverity = "info" | "warning" | "error";

export interface Alert {
  id: string;
  kind: AlertKind;
  severity: AlertSeverity;
  actions: { id: AlertActionId; primary: boolean }[];
  raisedAtUnixMs: number;
}

export interface AlertActionRequest {
  alertId: string;
  action: AlertActionId;
}
