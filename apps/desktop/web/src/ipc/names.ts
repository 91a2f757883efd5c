// The command and event tables: the names the program answers to, in their fixed
// order, which the program's dispatcher and the preview runtime follow as well.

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
export type EventKey = keyof typeof eventNames;
export type EventName = (typeof eventNames)[EventKey];
