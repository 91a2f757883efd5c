// Written by the native contract test (velm-commands-tests, Contract.*): replies and event
// payloads exactly as the program sends them, each checked against the front-end's type.
// Regenerate with VELM_WRITE_CONTRACT=1 after a deliberate change on either side.
import { describe, expect, it } from "vitest";
import { allCommands, eventNames } from "./index";
import type * as T from "./index";

const replies = {
  "get_settings": ({"languages":{"mine":"zh","theirs":"en"},"defaultChannels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},"overlayPolicy":"auto","overlay":{"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null},"hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space","toggleOverlay":"Alt+Super+S","pause":"Alt+Super+P","toggleMic":"Ctrl+Alt+M"},"region":"auto","saveTranscripts":true,"voiceCloneEnabled":true,"voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,"listenOutputDevice":null,"polishEnabled":true,"uiLanguage":"zh-CN","onboardingDone":false}) satisfies T.Settings,
  "get_provider_status": ([{"id":"openai","configured":false,"credentialSource":null},{"id":"gemini","configured":false,"credentialSource":null},{"id":"qwen","configured":false,"credentialSource":null},{"id":"seed","configured":false,"credentialSource":null}]) satisfies T.ProviderStatus[],
  "get_permissions": ({"microphone":"granted","systemAudio":"granted"}) satisfies T.Permissions,
  "get_accessibility_prefs": ({"reduceTransparency":false,"increaseContrast":false,"reduceMotion":false}) satisfies T.AccessibilityPrefs,
  "get_update_state": ({"status":"idle","currentVersion":"0.1.9","available":{"version":"0.2.0","notes":"fixes","pubDate":"2026-12-01T00:00:00Z","mandatory":false},"progress":0.5,"lastCheckedMs":1765000000000,"errorCode":null,"enabled":true}) satisfies T.UpdateState,
  "get_driver_status": ({"installedVersion":null,"bundledVersion":null,"needsReinstall":false}) satisfies T.DriverStatus,
  "list_output_devices": ([{"uid":"fake.headphones","name":"Fake Headphones","isHeadphones":true,"isSystemDefault":true},{"uid":"fake.tv","name":"Fake TV","isHeadphones":false,"isSystemDefault":false}]) satisfies T.OutputDevice[],
  "request_permission": ("granted") satisfies T.PermissionState,
  "list_meeting_apps": ([{"bundleId":"us.zoom.xos","name":"Zoom","pid":null,"inCall":true,"callStartedAtUnixMs":null,"isBrowser":false,"producingAudio":false}]) satisfies T.MeetingApp[],
  "get_device_status": ({"microphone":{"state":"ok","name":"Fake Microphone","detail":null},"output":{"state":"ok","name":"Fake Headphones","detail":"output.headphones"},"meetingAudio":{"state":"ok","name":"Zoom","detail":"meetingAudio.idle"},"virtualMic":{"state":"ok","name":null,"detail":"virtualMic.inUse"}}) satisfies T.DeviceStatus,
  "start_session": ({"state":{"status":"live","meeting":{"bundleId":"us.zoom.xos","name":"Zoom","pid":null,"inCall":true,"callStartedAtUnixMs":null,"isBrowser":false,"producingAudio":false},"languages":{"mine":"zh","theirs":"en"},"channels":{"subtitles":true,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":30,"micMuted":false},"them":{"kind":"them","status":"connecting","provider":"mock","lastError":null},"me":{"kind":"me","status":"off","provider":null,"lastError":null},"overlayVisible":false,"saveTranscript":true,"startedAtUnixMs":1700000000000,"lastError":null},"recentSegments":[],"metrics":{"them":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0},"me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}}}) satisfies T.SessionSnapshotReply,
  "get_session_snapshot": ({"state":{"status":"live","meeting":{"bundleId":"us.zoom.xos","name":"Zoom","pid":null,"inCall":true,"callStartedAtUnixMs":null,"isBrowser":false,"producingAudio":false},"languages":{"mine":"zh","theirs":"en"},"channels":{"subtitles":true,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":30,"micMuted":false},"them":{"kind":"them","status":"streaming","provider":"mock","lastError":null},"me":{"kind":"me","status":"off","provider":null,"lastError":null},"overlayVisible":false,"saveTranscript":true,"startedAtUnixMs":1700000000000,"lastError":null},"recentSegments":[],"metrics":{"them":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0},"me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}}}) satisfies T.SessionSnapshotReply,
  "get_active_alerts": ([{"id":"alert-1","kind":{"kind":"driverNotInstalled"},"severity":"warning","actions":[{"id":"showSetupGuide","primary":true},{"id":"dismiss","primary":false}],"raisedAtUnixMs":1700000000000}]) satisfies T.Alert[],
  "update_settings": ({"languages":{"mine":"zh","theirs":"en"},"defaultChannels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},"overlayPolicy":"auto","overlay":{"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null},"hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space","toggleOverlay":"Alt+Super+S","pause":"Alt+Super+P","toggleMic":"Ctrl+Alt+M"},"region":"auto","saveTranscripts":true,"voiceCloneEnabled":true,"voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,"listenOutputDevice":null,"polishEnabled":true,"uiLanguage":"zh-CN","onboardingDone":false}) satisfies T.Settings,
  "set_hotkey": ({"languages":{"mine":"zh","theirs":"en"},"defaultChannels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},"overlayPolicy":"auto","overlay":{"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null},"hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space","toggleOverlay":"Alt+Super+S","pause":"Ctrl+Alt+P","toggleMic":"Ctrl+Alt+M"},"region":"auto","saveTranscripts":true,"voiceCloneEnabled":true,"voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,"listenOutputDevice":null,"polishEnabled":true,"uiLanguage":"zh-CN","onboardingDone":false}) satisfies T.Settings,
  "get_refused_hotkeys": (["toggleMic"]) satisfies T.HotkeyAction[],
  "set_channel": (null) satisfies null,
  "run_alert_action": (null) satisfies null,
  "stop_session": (null) satisfies null,
};

const events = {
  "session:state": ({"status":"starting","meeting":{"bundleId":"us.zoom.xos","name":"Zoom","pid":null,"inCall":true,"callStartedAtUnixMs":null,"isBrowser":false,"producingAudio":false},"languages":{"mine":"zh","theirs":"en"},"channels":{"subtitles":true,"listen":true,"speakMode":"continuous","pushToTalkPressed":false,"originalVolumePercent":30,"micMuted":false},"them":{"kind":"them","status":"connecting","provider":null,"lastError":null},"me":{"kind":"me","status":"off","provider":null,"lastError":null},"overlayVisible":false,"saveTranscript":true,"startedAtUnixMs":null,"lastError":null}) satisfies T.SessionSnapshot,
  "session:segment": ({"segment":{"id":"them-1","stream":"them","speaker":{"id":"spk-1","label":"Daniel"},"sourceLang":"en","targetLang":"zh","sourceText":"Let's lock the scope","targetText":"我们先确定范围","polishedTarget":null,"stability":"final","startMs":4300,"endMs":5100,"glossaryHits":[{"termId":"term-1","start":6,"end":10}],"spoken":false}}) satisfies { segment: T.Segment },
  "session:levels": ({"them":{"rmsDb":-100.0,"speaking":false},"me":{"rmsDb":-100.0,"speaking":false},"themTranslated":{"rmsDb":-100.0,"speaking":false},"meTranslated":{"rmsDb":-100.0,"speaking":false}}) satisfies T.Levels,
  "session:metrics": ({"them":{"firstTextMs":640,"firstAudioMs":null,"lagMs":900,"reconnects":0,"droppedFrames":0},"me":{"firstTextMs":null,"firstAudioMs":null,"lagMs":null,"reconnects":0,"droppedFrames":0}}) satisfies T.SessionMetrics,
  "app:alert": ({"id":"alert-1","kind":{"kind":"driverNotInstalled"},"severity":"warning","actions":[{"id":"showSetupGuide","primary":true},{"id":"dismiss","primary":false}],"raisedAtUnixMs":1700000000000}) satisfies T.Alert,
  "app:alert-cleared": ("alert-1") satisfies string,
  "settings:changed": ({"languages":{"mine":"zh","theirs":"en"},"defaultChannels":{"subtitles":true,"listen":true,"speakMode":"pushToTalk","pushToTalkPressed":false,"originalVolumePercent":20,"micMuted":false},"overlayPolicy":"auto","overlay":{"fontScale":1.0,"autoHideControlsMs":2000,"hideWhileScreenSharing":null},"hotkeys":{"toggleSession":"Alt+Super+T","pushToTalk":"Alt+Space","toggleOverlay":"Alt+Super+S","pause":"Alt+Super+P","toggleMic":"Ctrl+Alt+M"},"region":"auto","saveTranscripts":true,"voiceCloneEnabled":true,"voiceCloneConsentUnixMs":null,"listenOriginalVoice":true,"listenOutputDevice":null,"polishEnabled":true,"uiLanguage":"zh-CN","onboardingDone":false}) satisfies T.Settings,
};

describe("native contract samples", () => {
  it("name only commands and events of the front-end", () => {
    const commands: readonly string[] = allCommands;
    const known: readonly string[] = Object.values(eventNames);
    for (const name of Object.keys(replies)) expect(commands).toContain(name);
    for (const name of Object.keys(events)) expect(known).toContain(name);
  });
});
