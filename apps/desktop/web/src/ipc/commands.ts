import { invokeCommand, listenEvent } from "./client";
import type * as T from "./types";

/** The program's commands, in their fixed order. */
export const commandNames = {
  getSessionSnapshot: "get_session_snapshot",
  startSession: "start_session",
  stopSession: "stop_session",
  pauseSession: "pause_session",
  resumeSession: "resume_session",
  setChannel: "set_channel",
  setPushToTalk: "set_push_to_talk",
  setOriginalVolume: "set_original_volume",
  setLanguages: "set_languages",
  setOverlayVisible: "set_overlay_visible",
  listMeetingApps: "list_meeting_apps",
  getDeviceStatus: "get_device_status",
  listOutputDevices: "list_output_devices",
  getPermissions: "get_permissions",
  requestPermission: "request_permission",
  runAlertAction: "run_alert_action",
  listMeetings: "list_meetings",
  getMeeting: "get_meeting",
  listMeetingSegments: "list_meeting_segments",
  deleteMeeting: "delete_meeting",
  exportMeeting: "export_meeting",
  listGlossary: "list_glossary",
  upsertGlossaryTerm: "upsert_glossary_term",
  deleteGlossaryTerm: "delete_glossary_term",
  importGlossaryCsv: "import_glossary_csv",
  getSettings: "get_settings",
  updateSettings: "update_settings",
  getProviderStatus: "get_provider_status",
  saveProviderCredential: "save_provider_credential",
  getActiveAlerts: "get_active_alerts",
  showMainWindow: "show_main_window",
  setTrayMenu: "set_tray_menu",
  setHotkey: "set_hotkey",
  suspendHotkeys: "suspend_hotkeys",
  quitApp: "quit_app",
  logUiError: "log_ui_error",
  getAccessibilityPrefs: "get_accessibility_prefs",
  setActionItemDone: "set_action_item_done",
  openSystemSettings: "open_system_settings",
  installVirtualMic: "install_virtual_mic",
  listOpenActionItems: "list_open_action_items",
  getAccount: "get_account",
  signIn: "sign_in",
  cancelSignIn: "cancel_sign_in",
  signOut: "sign_out",
  refreshAccount: "refresh_account",
  openAccountPage: "open_account_page",
  getUpdateState: "get_update_state",
  checkForUpdates: "check_for_updates",
  installUpdate: "install_update",
  getDriverStatus: "get_driver_status",
  refreshMeetingSummary: "refresh_meeting_summary",
  requestMeetingSummary: "request_meeting_summary",
} as const;

export type CommandKey = keyof typeof commandNames;
export type CommandName = (typeof commandNames)[CommandKey];
export const allCommands: CommandName[] = Object.values(commandNames);

const call = <R>(key: CommandKey, args?: Record<string, unknown>) => invokeCommand<R>(commandNames[key], args);

export const getSessionSnapshot = () => call<T.SessionSnapshotReply>("getSessionSnapshot");
export const startSession = (request: T.StartSessionRequest) =>
  call<T.SessionSnapshotReply>("startSession", { request });
export const stopSession = () => call<null>("stopSession");
export const pauseSession = () => call<null>("pauseSession");
export const resumeSession = () => call<null>("resumeSession");
export const setChannel = (request: T.ChannelUpdate) => call<null>("setChannel", { request });
export const setPushToTalk = (pressed: boolean) => call<null>("setPushToTalk", { pressed });
export const setOriginalVolume = (percent: number) =>
  call<null>("setOriginalVolume", { percent: Math.round(Math.min(100, Math.max(0, percent))) });
export const setLanguages = (request: T.LanguagePair) => call<null>("setLanguages", { request });
export const setOverlayVisible = (visible: boolean) => call<null>("setOverlayVisible", { visible });
export const listMeetingApps = () => call<T.MeetingApp[]>("listMeetingApps");
export const getDeviceStatus = () => call<T.DeviceStatus>("getDeviceStatus");
export const listOutputDevices = () => call<T.OutputDevice[]>("listOutputDevices");
export const getPermissions = () => call<T.Permissions>("getPermissions");
export const requestPermission = (kind: T.PermissionKind) => call<T.PermissionState>("requestPermission", { kind });
export const runAlertAction = (request: T.AlertActionRequest) => call<null>("runAlertAction", { request });
export const listMeetings = (request: T.MeetingListQuery) => call<T.Page<T.MeetingSummary>>("listMeetings", { request });
export const getMeeting = (id: string) => call<T.MeetingDetail>("getMeeting", { id });
export const listMeetingSegments = (request: T.SegmentQuery) =>
  call<T.Page<T.Segment>>("listMeetingSegments", { request });
export const deleteMeeting = (id: string) => call<null>("deleteMeeting", { id });
export const exportMeeting = (request: T.ExportMeetingRequest) => call<null>("exportMeeting", { request });
export const listGlossary = (request: T.GlossaryQuery) => call<T.GlossaryTerm[]>("listGlossary", { request });
export const upsertGlossaryTerm = (request: T.GlossaryTermInput) =>
  call<T.GlossaryTerm>("upsertGlossaryTerm", { request });
export const deleteGlossaryTerm = (id: string) => call<null>("deleteGlossaryTerm", { id });
export const importGlossaryCsv = (request: T.ImportGlossaryRequest) =>
  call<T.ImportResult>("importGlossaryCsv", { request });
export const getSettings = () => call<T.Settings>("getSettings");
export const updateSettings = (settings: T.Settings) => call<T.Settings>("updateSettings", { settings });
export const getProviderStatus = () => call<T.ProviderStatus[]>("getProviderStatus");
export const saveProviderCredential = (request: T.ProviderCredentialInput) =>
  call<null>("saveProviderCredential", { request });
export const getActiveAlerts = () => call<T.Alert[]>("getActiveAlerts");
export const showMainWindow = (route?: string | null) => call<null>("showMainWindow", { route: route ?? null });
export const setTrayMenu = (request: T.TrayMenu) => call<null>("setTrayMenu", { request });
export const setHotkey = (request: T.HotkeyUpdate) => call<T.Settings>("setHotkey", { request });
export const suspendHotkeys = (suspended: boolean) => call<null>("suspendHotkeys", { suspended });
export const quitApp = () => call<null>("quitApp");
export const logUiError = (line: string) => call<null>("logUiError", { line });
export const getAccessibilityPrefs = () => call<T.AccessibilityPrefs>("getAccessibilityPrefs");
export const setActionItemDone = (request: T.ActionItemUpdate) => call<null>("setActionItemDone", { request });
export const openSystemSettings = (kind: T.PermissionKind) => call<null>("openSystemSettings", { kind });
export const installVirtualMic = (prompt: string) => call<boolean>("installVirtualMic", { prompt });
export const listOpenActionItems = (limit?: number) =>
  call<T.OpenActionItem[]>("listOpenActionItems", { limit: limit ?? 4 });
export const getAccount = () => call<T.AccountState>("getAccount");
export const signIn = () => call<T.AccountState>("signIn");
export const cancelSignIn = () => call<T.AccountState>("cancelSignIn");
export const signOut = (request: T.SignOutRequest) => call<T.AccountState>("signOut", { request });
export const refreshAccount = () => call<T.AccountState>("refreshAccount");
export const openAccountPage = (page: string) => call<null>("openAccountPage", { page });
export const getUpdateState = () => call<T.UpdateState>("getUpdateState");
export const checkForUpdates = () => call<T.UpdateState>("checkForUpdates");
export const installUpdate = () => call<null>("installUpdate");
export const getDriverStatus = () => call<T.DriverStatus>("getDriverStatus");
export const refreshMeetingSummary = (id: string) => call<T.SummaryStatus>("refreshMeetingSummary", { id });
export const requestMeetingSummary = (id: string) => call<T.SummaryStatus>("requestMeetingSummary", { id });

/** The window events, in their fixed order. */
export const eventNames = {
  sessionState: "session:state",
  sessionSegment: "session:segment",
  sessionLevels: "session:levels",
  sessionMetrics: "session:metrics",
  appAlert: "app:alert",
  appAlertCleared: "app:alert-cleared",
  meetingDetected: "meeting:detected",
  settingsChanged: "settings:changed",
  accessibilityChanged: "app:accessibility",
  appNavigate: "app:navigate",
  accountChanged: "account:changed",
  updateState: "update:state",
  meetingUpdated: "meeting:updated",
  traySelected: "tray:selected",
  trayOpening: "tray:opening",
} as const;
export type EventName = (typeof eventNames)[keyof typeof eventNames];

type Handler<P> = (payload: P) => void;
const on =
  <P>(event: EventName) =>
  (handler: Handler<P>) =>
    listenEvent<P>(event, handler);

export const onSessionState = on<T.SessionSnapshot>(eventNames.sessionState);
export const onSessionSegment = on<{ segment: T.Segment }>(eventNames.sessionSegment);
export const onSessionLevels = on<T.Levels>(eventNames.sessionLevels);
export const onSessionMetrics = on<T.SessionMetrics>(eventNames.sessionMetrics);
export const onAppAlert = on<T.Alert>(eventNames.appAlert);
export const onAppAlertCleared = on<string>(eventNames.appAlertCleared);
export const onMeetingDetected = on<T.MeetingApp>(eventNames.meetingDetected);
export const onSettingsChanged = on<T.Settings>(eventNames.settingsChanged);
export const onAccessibilityChanged = on<T.AccessibilityPrefs>(eventNames.accessibilityChanged);
export const onAppNavigate = on<string>(eventNames.appNavigate);
export const onAccountChanged = on<T.AccountState>(eventNames.accountChanged);
export const onUpdateState = on<T.UpdateState>(eventNames.updateState);
export const onMeetingUpdated = on<string>(eventNames.meetingUpdated);
export const onTraySelected = on<string>(eventNames.traySelected);
export const onTrayOpening = (handler: () => void) => listenEvent(eventNames.trayOpening, () => handler());
