import { callCommand as call, subscription as on } from "../client";
import type * as T from "./types";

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
export const getActiveAlerts = () => call<T.Alert[]>("getActiveAlerts");
export const runAlertAction = (request: T.AlertActionRequest) => call<null>("runAlertAction", { request });

export const onSessionState = on<T.SessionSnapshot>("sessionState");
export const onSessionSegment = on<{ segment: T.Segment }>("sessionSegment");
export const onSessionLevels = on<T.Levels>("sessionLevels");
export const onSessionMetrics = on<T.SessionMetrics>("sessionMetrics");
export const onAppAlert = on<T.Alert>("appAlert");
export const onAppAlertCleared = on<string>("appAlertCleared");
