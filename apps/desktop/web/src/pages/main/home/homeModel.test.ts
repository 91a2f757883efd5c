import { beforeAll, describe, expect, it } from "vitest";
import { setUiLanguage, translate } from "../../../i18n/catalog";
import { overridePlatform } from "../../../i18n/platform";
import type { Alert, DeviceStatus } from "../../../ipc";
import { checklistShown, countBadge, deviceNotice, setupSteps } from "./homeModel";

const ok = { state: "ok", name: null, detail: null } as const;
const device = (over: Partial<DeviceStatus> = {}): DeviceStatus => ({ microphone: ok, output: ok, meetingAudio: ok, virtualMic: ok, ...over });
const inputs = { alerts: [] as Alert[], speakMode: "continuous" as const, listen: true, meetingName: "Zoom", speakersName: "Speakers" };

beforeAll(() => overridePlatform("linux"));

describe("setup checklist", () => {
  it("asks only for the microphone here and shows while onboarding is open or permissions are missing", () => {
    const steps = setupSteps({ microphone: "granted", systemAudio: "denied" }, device({ virtualMic: { state: "error", name: null, detail: "virtualMic.notInstalled" } }));
    expect(steps.map((s) => s.done)).toEqual([true, false]);
    expect(checklistShown(steps, false, true)).toBe(false);
    expect(checklistShown(steps, false, false)).toBe(true);
    expect(checklistShown(steps, true, false)).toBe(false);
    expect(checklistShown(setupSteps({ microphone: "denied", systemAudio: "denied" }, device()), false, true)).toBe(true);
  });
});

describe("device notice", () => {
  it("points a missing virtual mic to the device step while Speak is on", () => {
    const dev = device({ virtualMic: { state: "error", name: null, detail: "virtualMic.notInstalled" } });
    expect(deviceNotice({ ...inputs, device: dev })).toMatchObject({ id: "virtualMicNotInstalled", fix: { kind: "route", route: "/onboarding?step=device" } });
    expect(deviceNotice({ ...inputs, speakMode: "off", device: dev })).toBeNull();
  });

  it("ranks the system-audio alert first and names the echo device", () => {
    const alert = { id: "a", kind: { kind: "permissionMissing", permission: "systemAudio" }, severity: "error", actions: [], raisedAtUnixMs: 0 } as Alert;
    expect(deviceNotice({ ...inputs, alerts: [alert], device: device({ meetingAudio: { state: "warning", name: null, detail: "meetingAudio.silent" } }) })?.id).toBe("systemAudioPermission");
    expect(deviceNotice({ ...inputs, device: device({ output: { state: "warning", name: null, detail: "output.speakersEchoRisk" } }) })).toMatchObject({ id: "echoRisk", args: { device: "Speakers" } });
  });

  it("names the meeting app by its role when no name is known", () => {
    setUiLanguage("en");
    const dev = device({ virtualMic: { state: "warning", name: null, detail: "virtualMic.notSelected" } });
    const notice = deviceNotice({ ...inputs, meetingName: "", device: dev });
    expect(translate(`home.notice.${notice?.id}.cause`, notice?.args)).toBe("The meeting app has not selected Velmora Mic as its microphone.");
    setUiLanguage("zh-CN");
    expect(deviceNotice({ ...inputs, meetingName: "", device: dev })?.args.app).toBe("会议应用");
  });

  it("caps the follow-up badge", () => {
    expect([countBadge(120), countBadge(99)]).toEqual(["99+", "99"]);
  });
});
