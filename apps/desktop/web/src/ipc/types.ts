// Records exchanged with the program over IPC. Field names and value spellings are
// the program's JSON forms; optional values arrive as null, never missing.

export interface AppError {
  code: string;
  message: string;
}

export type StreamSide = "them" | "me";
export type ProviderKind = "openai" | "gemini" | "qwen" | "seed" | "mock";
export type SpeakMode = "off" | "pushToTalk" | "continuous";
export type OverlayPolicy = "auto" | "manual" | "never";
export type Region = "auto" | "global" | "china";
export type Platform = "windows" | "macos" | "linux";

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

export interface Hotkeys {
  toggleSession: string;
  pushToTalk: string;
  toggleOverlay: string;
  pause: string;
  toggleMic: string;
}
export type HotkeyAction = keyof Hotkeys;

export interface OverlaySettings {
  fontScale: number;
  autoHideControlsMs: number;
  hideWhileScreenSharing: boolean | null;
}

export interface Settings {
  languages: LanguagePair;
  defaultChannels: ChannelState;
  overlayPolicy: OverlayPolicy;
  overlay: OverlaySettings;
  hotkeys: Hotkeys;
  region: Region;
  saveTranscripts: boolean;
  voiceCloneEnabled: boolean;
  voiceCloneConsentUnixMs: number | null;
  listenOriginalVoice: boolean;
  listenOutputDevice: string | null;
  polishEnabled: boolean;
  uiLanguage: string;
  onboardingDone: boolean;
}

export interface MeetingApp {
  bundleId: string;
  name: string;
  pid: number | null;
  inCall: boolean;
  callStartedAtUnixMs: number | null;
  isBrowser: boolean;
  producingAudio: boolean;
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

export type PermissionKind = "microphone" | "systemAudio";
export type PermissionState = "granted" | "denied" | "notDetermined" | "unknown";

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
  | { kind: "meetingRecordFailed"; code: string };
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

export type DeviceCheckState = "ok" | "warning" | "error" | "unknown";
export interface DeviceCheck {
  state: DeviceCheckState;
  name: string | null;
  detail: string | null;
}
export interface DeviceStatus {
  microphone: DeviceCheck;
  output: DeviceCheck;
  meetingAudio: DeviceCheck;
  virtualMic: DeviceCheck;
}

export interface OutputDevice {
  uid: string;
  name: string;
  isHeadphones: boolean | null;
  isSystemDefault: boolean;
}

export interface Permissions {
  microphone: PermissionState;
  systemAudio: PermissionState;
}

export type SummaryState = "none" | "pending" | "running" | "ready" | "failed" | "skipped";

export interface MeetingSummary {
  id: string;
  title: string;
  appName: string;
  startedAtUnixMs: number;
  durationMs: number;
  languages: LanguagePair;
  speakerCount: number;
  headline: string | null;
  summaryState: SummaryState;
}

export interface ActionItem {
  text: string;
  owner: string | null;
  due: string | null;
  done: boolean;
}

export interface MeetingRecap {
  bullets: string[];
  actionItems: ActionItem[];
}

export interface SummaryLine {
  seq: number;
  startMs: number;
}
export interface SummaryOwner {
  key: string;
  me: boolean;
  name: string | null;
}
export interface AiSummary {
  title: string;
  overview: string[];
  decisions: { text: string; status: "agreed" | "open" | "disagreed"; line: SummaryLine | null }[];
  actionItems: {
    task: string;
    owner: SummaryOwner | null;
    due: string | null;
    line: SummaryLine | null;
    recapIndex: number | null;
    done: boolean;
  }[];
  questions: { text: string; askedBy: SummaryOwner | null; line: SummaryLine | null }[];
  chapters: { title: string; points: string[]; line: SummaryLine | null }[];
}

export interface SummaryStatus {
  state: SummaryState;
  error: string | null;
  synced: boolean;
  offline: boolean;
  otherAccount: boolean;
  uploading: boolean;
}

export interface MeetingDetail {
  summary: MeetingSummary;
  recap: MeetingRecap | null;
  glossaryHits: { termId: string; source: string; target: string | null; count: number }[];
  speakers: { key: string; label: string | null; me: boolean }[];
  segmentCount: number;
  aiSummary: AiSummary | null;
  summaryStatus: SummaryStatus;
}

export interface MeetingListQuery {
  limit: number;
  offset: number;
  search: string | null;
}
export interface SegmentQuery {
  meetingId: string;
  offset: number;
  limit: number;
  search: string | null;
  speaker: string | null;
}
export interface Page<T> {
  items: T[];
  total: number;
}
export interface ExportMeetingRequest {
  id: string;
  format: "markdown" | "docx";
}

export type GlossaryMode = "translate" | "keepOriginal";
export type GlossaryScope = "team" | "personal";
/** What the user edits on a term; the stored term adds its id and counters. */
interface GlossaryTermFields {
  source: string;
  target: string | null;
  mode: GlossaryMode;
  scope: GlossaryScope;
  sourceLang: string;
  targetLang: string;
}
export interface GlossaryTerm extends GlossaryTermFields {
  id: string;
  hitCount: number;
  lastHitUnixMs: number | null;
  createdAtUnixMs: number;
}
export interface GlossaryQuery {
  scope: GlossaryScope | null;
  search: string | null;
  sourceLang: string | null;
  targetLang: string | null;
}
export interface GlossaryTermInput extends GlossaryTermFields {
  id: string | null;
}
export interface ImportGlossaryRequest {
  csv: string;
  sourceLang: string;
  targetLang: string;
  scope: GlossaryScope;
}
export interface ImportResult {
  imported: number;
  skipped: number;
}

export interface ProviderStatus {
  id: ProviderKind;
  configured: boolean;
  credentialSource: "env" | "keychain" | "account" | null;
}
export interface ProviderCredentialInput {
  id: "openai" | "gemini";
  field: string;
  value: string;
}

export interface TrayMenuItem {
  id?: string;
  kind?: string;
  text?: string;
  enabled?: boolean;
  checked?: boolean | null;
  accelerator?: string | null;
  items?: TrayMenuItem[];
  [extra: string]: unknown;
}
export interface TrayMenu {
  items: TrayMenuItem[];
  [extra: string]: unknown;
}

export interface HotkeyUpdate {
  action: HotkeyAction;
  shortcut: string | null;
}

export interface AccessibilityPrefs {
  reduceTransparency: boolean;
  increaseContrast: boolean;
  reduceMotion: boolean;
}

export interface ActionItemUpdate {
  meetingId: string;
  index: number;
  done: boolean;
}
export interface OpenActionItem {
  meetingId: string;
  meetingTitle: string;
  meetingStartedAtUnixMs: number;
  index: number;
  item: ActionItem;
}

export interface AccountProfile {
  userId: string;
  name: string;
  email: string | null;
  avatarUrl: string | null;
  signInMethods: string[];
}
export interface AccountState {
  status: "loading" | "signedOut" | "waiting" | "signedIn";
  signedOutReason: "userSignedOut" | "replaced" | "revoked" | null;
  signIn: { confirmationCode: string; url: string; expiresAtMs: number } | null;
  signInError: "expired" | "cancelled" | "network" | "server" | null;
  account: AccountProfile | null;
  refreshedAtMs: number | null;
}
export interface SignOutRequest {
  deleteLocalData: boolean;
}

export type UpdateStatus = "idle" | "checking" | "upToDate" | "downloading" | "ready" | "failed";
export interface AvailableUpdate {
  version: string;
  notes: string;
  pubDate: string | null;
  mandatory: boolean;
}
export interface UpdateState {
  status: UpdateStatus;
  currentVersion: string;
  available: AvailableUpdate | null;
  progress: number | null;
  lastCheckedMs: number | null;
  errorCode: string | null;
  enabled: boolean;
}
export interface DriverStatus {
  installedVersion: string | null;
  bundledVersion: string | null;
  needsReinstall: boolean;
}

/** What the page needs of its backend: the program's bridge, the preview runtime or a test double. */
export interface IpcRuntime {
  kind: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  windows: {
    setCurrentSize(width: number, height: number): Promise<void>;
    setCurrentHeightKeepingBottom(height: number): Promise<void>;
  };
}
