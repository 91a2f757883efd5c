import { translate } from "../i18n/catalog";
import { detectPlatform } from "../i18n/platform";
import type { MeetingApp } from "../ipc";

/** Bundle identifiers that the program reports, mapped to the front-end's app keys. */
export const MEETING_APP_KEYS: ReadonlyArray<[string, string]> = [
  ["us.zoom.xos", "zoom"], ["com.tencent.meeting", "tencent"], ["com.electron.lark", "feishu"],
  ["com.larksuite.larkApp", "lark"], ["com.microsoft.teams2", "teams"], ["com.microsoft.teams", "teams"],
  ["com.alibaba.DingTalkMac", "dingtalk"], ["com.tencent.WeWorkMac", "wecom"], ["com.tinyspeck.slackmacgap", "slack"],
  ["com.hnc.Discord", "discord"], ["net.whatsapp.WhatsApp", "whatsapp"], ["WhatsApp", "whatsapp"],
  ["com.apple.FaceTime", "facetime"], ["com.google.Chrome", "chrome"], ["com.microsoft.edgemac", "edge"],
  ["com.apple.Safari", "safari"], ["company.thebrowser.Browser", "arc"], ["org.mozilla.firefox", "firefox"],
  ["com.brave.Browser", "brave"],
];
const BROWSERS = new Set(["chrome", "edge", "safari", "arc", "firefox", "brave"]);
const MAC_ONLY = new Set(["facetime", "safari"]);
const keyOf = new Map(MEETING_APP_KEYS);

/** The supported apps and browsers of this platform, in table order. */
export function meetingAppCatalogue(): { apps: string[]; browsers: string[] } {
  const keys = [...new Set(MEETING_APP_KEYS.map(([, key]) => key))].filter(
    (key) => detectPlatform() === "macos" || !MAC_ONLY.has(key),
  );
  return { apps: keys.filter((k) => !BROWSERS.has(k)), browsers: keys.filter((k) => BROWSERS.has(k)) };
}

export const meetingAppKey = (app: MeetingApp): string | null => keyOf.get(app.bundleId) ?? null;
export const isBrowserKey = (key: string): boolean => BROWSERS.has(key);

export function appName(app: MeetingApp): string {
  const key = meetingAppKey(app);
  return key ? translate(`meetingApps.${key}`) : app.name;
}

/** The subject of a sentence about the meeting app: its name, or "The meeting app" when none is known. */
export const meetingAppSubject = (name: string | null | undefined): string => name || translate("meetingApps.unnamed");

export function meetingTitle(app: MeetingApp): string {
  const name = appName(app);
  const key = meetingAppKey(app);
  if ((key && BROWSERS.has(key)) || app.isBrowser) return translate("common.webMeetingTitle", { app: name });
  if (name.endsWith("会议") || name.toLowerCase().endsWith("meeting")) return name;
  return translate("common.meetingTitle", { app: name });
}

export const preferredMeeting = (apps: readonly MeetingApp[]): MeetingApp | null =>
  apps.find((a) => a.inCall) ?? apps.find((a) => a.producingAudio) ?? null;
