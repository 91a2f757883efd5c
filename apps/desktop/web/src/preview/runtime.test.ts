import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionSnapshot, Segment } from "../ipc";
import { readOptions } from "./options";
import { createMockRuntime, INVOKE_DELAY_MS, type MockRuntime } from "./runtime";

const host = { showMainWindow: vi.fn(), setTrayMenu: vi.fn(), openSystemSettings: vi.fn(), quitApp: vi.fn() };
let rt: MockRuntime;

function make(search = "") {
  rt = createMockRuntime(readOptions(search, "main", true), host);
  return rt;
}
async function call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const reply = rt.invoke(command, args);
  reply.catch(() => {});
  await vi.advanceTimersByTimeAsync(INVOKE_DELAY_MS);
  return reply as Promise<T>;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  rt?.dispose();
  vi.useRealTimers();
});

it("rejects a command without a handler at once", async () => {
  make();
  const spy = vi.fn();
  rt.invoke("no_such_command").catch(spy);
  await Promise.resolve();
  await Promise.resolve();
  expect(spy).toHaveBeenCalledWith({ code: "internal", message: "No mock for no_such_command" });
});

describe("session script", () => {
  it("refuses a second start and a stop while idle", async () => {
    make();
    await expect(call("stop_session")).rejects.toMatchObject({ code: "session.not_running" });
    const settings = rt.engine.settings.current;
    const request = { meetingBundleId: null, languages: settings.languages, channels: settings.defaultChannels, saveTranscript: true };
    await call("start_session", { request });
    await expect(call("start_session", { request })).rejects.toMatchObject({ code: "session.already_running" });
    await vi.advanceTimersByTimeAsync(700);
    expect(rt.engine.session.snapshot.status).toBe("live");
  });

  it("plays a line of the user's own speech only after a hold of 500 ms or more", async () => {
    make("session=live");
    const lines: Segment[] = [];
    await rt.listen("session:segment", (p) => lines.push((p as { segment: Segment }).segment));
    // Stop the scripted meeting so only push-to-talk lines appear.
    rt.engine.session.snapshot.status = "paused";
    const press = async (ms: number) => {
      await call("set_push_to_talk", { pressed: true });
      await vi.advanceTimersByTimeAsync(ms);
      await call("set_push_to_talk", { pressed: false });
      await vi.advanceTimersByTimeAsync(5000);
    };
    await press(300);
    expect(lines.filter((s) => s.stream === "me")).toHaveLength(0);
    await press(600);
    const me = lines.filter((s) => s.stream === "me");
    expect(me.at(-1)?.stability).toBe("final");
  });

  it("delivers copies of its payloads", async () => {
    make();
    let received: SessionSnapshot | null = null;
    await rt.listen("session:state", (p) => (received = p as SessionSnapshot));
    await call("set_channel", { request: { listen: false } });
    await Promise.resolve();
    received!.channels.listen = true;
    expect(rt.engine.session.snapshot.channels.listen).toBe(false);
  });
});

it("raises the alert of the option 600 ms after start and clears it through its action", async () => {
  make("alert=driverNotInstalled");
  await vi.advanceTimersByTimeAsync(600 - INVOKE_DELAY_MS - 1);
  expect(await call<unknown[]>("get_active_alerts")).toHaveLength(0);
  await vi.advanceTimersByTimeAsync(1);
  const [alert] = await call<{ id: string }[]>("get_active_alerts");
  await call("run_alert_action", { request: { alertId: alert.id, action: "showSetupGuide" } });
  expect(host.showMainWindow).toHaveBeenCalledWith("/onboarding?step=device");
  await expect(call("run_alert_action", { request: { alertId: alert.id, action: "dismiss" } })).rejects.toMatchObject({ code: "not_found" });
});

it.each([
  [{ action: "toggleMic", shortcut: "M" }, "hotkey.invalid"],
  [{ action: "toggleMic", shortcut: "super+alt+t" }, "hotkey.duplicate"],
  [{ action: "pause", shortcut: "Super+Space" }, "hotkey.taken"],
])("refuses the shortcut %j with %s", async (request, code) => {
  make();
  await expect(call("set_hotkey", { request })).rejects.toMatchObject({ code });
});

it("pages the all-day meeting and imports glossary rows", async () => {
  make();
  const page = await call<{ items: Segment[]; total: number }>("list_meeting_segments", {
    request: { meetingId: "meeting-allday", offset: 2990, limit: 500, search: null, speaker: null },
  });
  expect([page.total, page.items.length]).toEqual([3000, 10]);
  const result = await call("import_glossary_csv", {
    request: { csv: "source,target\nalpha,阿尔法\n\n,orphan\nbeta,", sourceLang: "en", targetLang: "zh", scope: "team" },
  });
  expect(result).toEqual({ imported: 2, skipped: 1 });
  const terms = await call<{ source: string; mode: string }[]>("list_glossary", { request: { scope: null, search: "beta", sourceLang: null, targetLang: null } });
  expect(terms.map((t) => t.mode)).toEqual(["keepOriginal"]);
});
