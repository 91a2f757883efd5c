import { callCommand as call, subscription as on } from "../client";
import type * as T from "./types";

export const listMeetingApps = () => call<T.MeetingApp[]>("listMeetingApps");
export const getDeviceStatus = () => call<T.DeviceStatus>("getDeviceStatus");
export const listOutputDevices = () => call<T.OutputDevice[]>("listOutputDevices");
export const getPermissions = () => call<T.Permissions>("getPermissions");
export const requestPermission = (kind: T.PermissionKind) => call<T.PermissionState>("requestPermission", { kind });
export const openSystemSettings = (kind: T.PermissionKind) => call<null>("openSystemSettings", { kind });
export const installVirtualMic = (prompt: string) => call<boolean>("installVirtualMic", { prompt });
export const getDriverStatus = () => call<T.DriverStatus>("getDriverStatus");
export const getAccessibilityPrefs = () => call<T.AccessibilityPrefs>("getAccessibilityPrefs");

export const onMeetingDetected = on<T.MeetingApp>("meetingDetected");
export const onAccessibilityChanged = on<T.AccessibilityPrefs>("accessibilityChanged");
