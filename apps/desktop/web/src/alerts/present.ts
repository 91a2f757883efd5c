import { hasText, translate, translateCount } from "../i18n/catalog";
import { productInfo } from "../i18n/product";
import type { Alert, AlertActionId, AlertKind, ProviderKind } from "../ipc";
import { errorText } from "../stores/errors";

export type AlertIcon = "monitor" | "micOff" | "headphones" | "mic" | "warning" | "key";
export type AlertTone = "neutral" | "warning" | "error";

export interface AlertPresentation {
  title: string;
  body: string;
  footnote?: string;
  meta?: string;
  icon: AlertIcon;
  tone: AlertTone;
  critical: boolean;
  pushToTalkHint: boolean;
  actions: { id: AlertActionId; primary: boolean; label: string }[];
}

export const PROVIDER_NAMES: Record<ProviderKind, string> = {
  openai: "OpenAI", gemini: "Gemini", qwen: "Qwen", seed: "Seed", mock: "Mock",
};

const providerName = (id: string) => PROVIDER_NAMES[id as ProviderKind] ?? id;

export function alertActionLabel(kind: string, action: string, options: { microphoneName?: string | null } = {}): string {
  const specific = `alerts.${kind}.${action}`;
  if (hasText(specific)) return translate(specific);
  if (action === "useRealMicrophone" && options.microphoneName) {
    return translate("alerts.actions.useRealMicrophoneNamed", { device: options.microphoneName });
  }
  const general = `alerts.actions.${action}`;
  return hasText(general) ? translate(general) : translate("alerts.actions.dismiss");
}

export interface PresentOptions {
  microphoneName?: string | null;
  /** The meeting side's provider has failed, so its subtitles have stopped. */
  meetingSideFailed?: boolean;
}

/** Whether `alerts` say a meeting's lines wait to be written. */
export const meetingHeld = (alerts: readonly Alert[]): boolean => alerts.some((a) => a.kind.kind === "meetingHeld");

/** Whether `alerts` hold a failure of the meeting side's provider. */
export const meetingSideFailed = (alerts: readonly Alert[]): boolean =>
  alerts.some((a) => a.kind.kind === "providerFailed" && a.kind.stream === "them");

// The provider-failure texts end by saying that the subtitles go on, which is
// false once the meeting side has failed. That sentence is whatever the
// failure text has after its reason, in every language.
const REASON_MARK = "\u0000";
function withoutSubtitlesClaim(text: string): string {
  const marked = translate("alerts.providerFailed.body", { provider: "", reason: REASON_MARK });
  const at = marked.indexOf(REASON_MARK);
  const claim = at < 0 ? "" : marked.slice(at + REASON_MARK.length).trim();
  return claim !== "" && text.endsWith(claim) ? text.slice(0, -claim.length).trimEnd() : text;
}

type Core = Omit<AlertPresentation, "actions" | "critical" | "pushToTalkHint"> &
  Partial<Pick<AlertPresentation, "critical" | "pushToTalkHint">>;

function describe(kind: AlertKind, { microphoneName, meetingSideFailed: themFailed }: PresentOptions): Core {
  const anyApp = (name: string) => name || translate("alerts.virtualMicNotSelected.anyApp");
  switch (kind.kind) {
    case "screenShareStarted":
      return { title: translate("alerts.screenShareStarted.title"), body: translate("alerts.screenShareStarted.body"), icon: "monitor", tone: "neutral" };
    case "virtualMicNotFed":
      return {
        title: translate("alerts.virtualMicNotFed.title"),
        body: translate("alerts.virtualMicNotFed.body", { app: kind.appName }),
        footnote: microphoneName
          ? translate("alerts.virtualMicNotFed.footnoteNamed", { device: microphoneName })
          : translate("alerts.virtualMicNotFed.footnote"),
        icon: "micOff", tone: "error", critical: true,
      };
    case "virtualMicNotSelected":
      return { title: translate("alerts.virtualMicNotSelected.title"), body: translate("alerts.virtualMicNotSelected.body", { app: anyApp(kind.appName) }), icon: "mic", tone: "warning" };
    case "virtualMicFeedSelected": {
      const args = { app: anyApp(kind.appName), feed: productInfo.virtualFeedName };
      return { title: translate("alerts.virtualMicFeedSelected.title", args), body: translate("alerts.virtualMicFeedSelected.body", args), icon: "headphones", tone: "warning" };
    }
    case "driverNotInstalled":
      return { title: translate("alerts.driverNotInstalled.title"), body: translate("alerts.driverNotInstalled.body"), icon: "mic", tone: "warning" };
    case "permissionMissing":
      return kind.permission === "microphone"
        ? { title: translate("alerts.permissionMissing.microphone.title"), body: translate("alerts.permissionMissing.microphone.body"), icon: "mic", tone: "warning" }
        : { title: translate("alerts.permissionMissing.systemAudio.title"), body: translate("alerts.permissionMissing.systemAudio.body"), icon: "headphones", tone: "warning" };
    case "speakingTooFast": {
      const meta = `${(kind.lagMs / 1000).toFixed(1)} s`;
      return kind.stream === "me"
        ? { title: translate("alerts.speakingTooFast.titleMe"), body: translate("alerts.speakingTooFast.bodyMe"), meta, icon: "mic", tone: "warning" }
        : { title: translate("alerts.speakingTooFast.titleThem"), body: translate("alerts.speakingTooFast.bodyThem"), meta, icon: "headphones", tone: "neutral" };
    }
    case "echoDetected":
      return { title: translate("alerts.echoDetected.title"), body: translate("alerts.echoDetected.body"), icon: "mic", tone: "neutral", pushToTalkHint: true };
    case "providerFailed": {
      const provider = providerName(kind.provider);
      const them = kind.stream === "them";
      const truthful = (text: string) => (them || themFailed ? withoutSubtitlesClaim(text) : text);
      if (kind.code === "provider.unsupported") {
        return them
          ? { title: translate("alerts.providerUnsupported.titleThem"), body: truthful(translate("alerts.providerUnsupported.bodyThem", { provider })), icon: "headphones", tone: "warning" }
          : { title: translate("alerts.providerUnsupported.titleMe"), body: translate("alerts.providerUnsupported.bodyMe", { provider }), icon: "mic", tone: "warning" };
      }
      return {
        title: translate(them ? "alerts.providerFailed.titleThem" : "alerts.providerFailed.titleMe"),
        body: truthful(translate("alerts.providerFailed.body", { provider, reason: errorText({ code: kind.code, message: "" }) })),
        icon: "warning", tone: "error",
      };
    }
    case "providerNotConfigured":
      return { title: translate("alerts.providerNotConfigured.title"), body: translate("alerts.providerNotConfigured.body"), icon: "key", tone: "error" };
    case "audioDeviceFailed":
      return { title: translate("alerts.audioDeviceFailed.title"), body: translate("alerts.audioDeviceFailed.body", { reason: errorText({ code: kind.code, message: "" }) }), icon: "mic", tone: "error" };
    case "meetingCaptureFailed":
      return { title: translate("alerts.meetingCaptureFailed.title", { app: kind.appName }), body: translate("alerts.meetingCaptureFailed.body"), icon: "headphones", tone: "error" };
    case "meetingRecordFailed":
      return { title: translate("alerts.meetingRecordFailed.title"), body: translate("alerts.meetingRecordFailed.body", { reason: errorText({ code: kind.code, message: "" }) }), icon: "warning", tone: "warning" };
    case "meetingHeld":
      return { title: translate("alerts.meetingHeld.title"), body: translate("alerts.meetingHeld.body"), icon: "warning", tone: "warning" };
    case "heldMeetingsSaved": {
      const args = { count: kind.meetings };
      return { title: translateCount("alerts.heldMeetingsSaved.title", kind.meetings, args), body: translateCount("alerts.heldMeetingsSaved.body", kind.meetings, args), icon: "warning", tone: "neutral" };
    }
    case "heldMeetingsLost":
      return { title: translate("alerts.heldMeetingsLost.title"), body: translate("alerts.heldMeetingsLost.body"), icon: "warning", tone: "warning" };
  }
}

/** What the user reads of an alert and the labelled actions it offers. */
export function presentAlert(alert: Alert, options: PresentOptions = {}): AlertPresentation {
  const core = describe(alert.kind, options);
  return {
    ...core,
    critical: core.critical ?? false,
    pushToTalkHint: core.pushToTalkHint ?? false,
    actions: alert.actions.map((a) => ({ id: a.id, primary: a.primary, label: alertActionLabel(alert.kind.kind, a.id, options) })),
  };
}
