import { useCallback, useEffect, useRef, useState } from "react";
import * as ipc from "../../../ipc";
import type { DeviceStatus, MeetingApp, MeetingSummary, OpenActionItem, Permissions } from "../../../ipc";
import { useAlerts, useSession } from "../../../stores";

const APPS_MS = 15_000;
const DEVICES_MS = 10_000;

/**
 * Keeps the previous good value when a fetch fails (the IPC client already logged it), and
 * when a refetch brings the same data again: the timers refetch while nothing changes, and
 * a new object would draw the whole page again for nothing.
 */
function useFetched<T>() {
  const [value, setValue] = useState<T | null>(null);
  const shown = useRef<string | null>(null);
  const setChanged = useCallback((next: T) => {
    const text = JSON.stringify(next);
    if (text === shown.current) return;
    shown.current = text;
    setValue(next);
  }, []);
  return [value, setChanged] as const;
}

function keep<T>(promise: Promise<T>, live: () => boolean, set: (v: T) => void): void {
  promise.then(
    (v) => live() && set(v),
    () => undefined,
  );
}

/** The home page's data with its refetch rules: on showing, on events, on focus and on timers. */
export function useHomeData() {
  const [apps, setApps] = useFetched<MeetingApp[]>();
  const [device, setDevice] = useFetched<DeviceStatus>();
  const [permissions, setPermissions] = useFetched<Permissions>();
  const [followUps, setFollowUps] = useFetched<OpenActionItem[]>();
  const [recent, setRecent] = useFetched<MeetingSummary[]>();
  const alertCount = useAlerts((s) => s.alerts.length);
  const idle = useSession((s) => (s.state?.status ?? "idle") === "idle");
  const [live] = useState(() => ({ on: true }));
  useEffect(() => {
    live.on = true;
    return () => {
      live.on = false;
    };
  }, [live]);
  const isLive = useCallback(() => live.on, [live]);

  const fetchPermissions = useCallback(() => keep(ipc.getPermissions(), isLive, setPermissions), [isLive, setPermissions]);
  const fetchDevice = useCallback(() => keep(ipc.getDeviceStatus(), isLive, setDevice), [isLive, setDevice]);
  const fetchLists = useCallback(() => {
    keep(ipc.listOpenActionItems(100), isLive, setFollowUps);
    keep(ipc.listMeetings({ limit: 3, offset: 0, search: null }).then((p) => p.items), isLive, setRecent);
  }, [isLive, setFollowUps, setRecent]);

  useEffect(() => {
    const fetchApps = () => keep(ipc.listMeetingApps(), isLive, setApps);
    fetchApps();
    const unlisten = ipc.onMeetingDetected(fetchApps);
    const appsTimer = setInterval(fetchApps, APPS_MS);
    const deviceTimer = setInterval(fetchDevice, DEVICES_MS);
    const onFocus = () => {
      fetchDevice();
      fetchPermissions();
    };
    const onVisible = () => document.visibilityState === "visible" && onFocus();
    fetchPermissions();
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      unlisten();
      clearInterval(appsTimer);
      clearInterval(deviceTimer);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [isLive, setApps, fetchDevice, fetchPermissions]);

  useEffect(fetchDevice, [fetchDevice, alertCount]);
  useEffect(fetchLists, [fetchLists, idle]);

  return { apps, device, permissions, followUps, setFollowUps, recent, fetchPermissions, fetchLists };
}
