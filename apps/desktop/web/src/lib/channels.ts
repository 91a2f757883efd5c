import { useEffect, useState } from "react";
import { formatClock } from "../i18n/format";
import { applyLanguageRules } from "../i18n/languages";
import * as ipc from "../ipc";
import type { SessionSnapshot, SpeakMode } from "../ipc";
import { reportError } from "../stores/errors";
import { sessionStore } from "../stores/session";
import { settingsStore } from "../stores/simple";

const send = (p: Promise<unknown>) => void p.catch(reportError);
const snapshot = () => sessionStore.getState().state;

export function toggleListen(): void {
  send(ipc.setChannel({ subtitles: null, listen: !(snapshot()?.channels.listen ?? false), speakMode: null }));
}

export function toggleSpeak(): void {
  const mode = snapshot()?.channels.speakMode ?? "off";
  const preferred = settingsStore.getState().settings?.defaultChannels.speakMode;
  const next: SpeakMode = mode !== "off" ? "off" : preferred === "continuous" ? "continuous" : "pushToTalk";
  send(ipc.setChannel({ subtitles: null, listen: null, speakMode: next }));
}

export const setSpeakMode = (speakMode: SpeakMode) => send(ipc.setChannel({ subtitles: null, listen: null, speakMode }));
export const setSubtitles = (subtitles: boolean) => send(ipc.setChannel({ subtitles, listen: null, speakMode: null }));
export const endSession = () => send(ipc.stopSession());
export const togglePause = () =>
  send(snapshot()?.status === "paused" ? ipc.resumeSession() : ipc.pauseSession());

export const VOLUME_SETTLE_MS = 120;
let volumeTimer: ReturnType<typeof setTimeout> | null = null;

/** Shows the new volume at once and sends it once the slider has rested. */
export function setOriginalVolumePercent(percent: number): void {
  sessionStore.setState((s) =>
    s.state ? { state: { ...s.state, channels: { ...s.state.channels, originalVolumePercent: percent } } } : s,
  );
  if (volumeTimer) clearTimeout(volumeTimer);
  volumeTimer = setTimeout(() => {
    volumeTimer = null;
    send(ipc.setOriginalVolume(percent));
  }, VOLUME_SETTLE_MS);
}

/** Elapsed time of the session, refreshed every second; null before it went live. */
export function useElapsed(startedAtUnixMs: number | null | undefined): string | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (startedAtUnixMs == null) return;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [startedAtUnixMs]);
  return startedAtUnixMs == null ? null : formatClock(now - startedAtUnixMs);
}

export type ChannelWord = "on" | "off" | "armed";

export function channelSummary(state: SessionSnapshot): { listen: ChannelWord; speak: ChannelWord; running: boolean } {
  const channels = applyLanguageRules(state.channels, state.languages);
  const running = state.status === "live";
  let speak: ChannelWord = "off";
  if (channels.speakMode === "continuous") speak = "on";
  else if (channels.speakMode === "pushToTalk") speak = channels.pushToTalkPressed && running ? "on" : "armed";
  return { listen: channels.listen ? "on" : "off", speak, running };
}
