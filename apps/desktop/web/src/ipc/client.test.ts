import { afterEach, describe, expect, it, vi } from "vitest";
import type { IpcRuntime } from "./runtime";
import { installRuntime, invokeCommand, listenEvent, toAppError } from "./client";
import { listOpenActionItems, setOriginalVolume, showMainWindow } from ".";
import { createShellRuntime, type ShellInternals } from "./shell";

function fakeRuntime(invoke: IpcRuntime["invoke"]) {
  const rt = {
    kind: "test",
    invoke: vi.fn(invoke),
    listen: vi.fn(async () => () => {}),
    windows: { setCurrentSize: vi.fn(async () => {}), setCurrentHeightKeepingBottom: vi.fn(async () => {}) },
  };
  installRuntime(rt);
  return rt;
}
const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => installRuntime(null));

describe("command failures", () => {
  it.each([
    ["a plain text", "boom", { code: "internal", message: "boom" }],
    ["a number", 42, { code: "internal", message: "Unknown IPC failure" }],
    ["null", null, { code: "internal", message: "Unknown IPC failure" }],
    ["an error object", new Error("bad"), { code: "internal", message: "bad" }],
    ["an AppError", { code: "session.no_meeting", message: "x" }, { code: "session.no_meeting", message: "x" }],
  ])("%s reaches the caller as an AppError and is logged once", async (_name, thrown, expected) => {
    const rt = fakeRuntime(async (cmd) => {
      if (cmd === "log_ui_error") return null;
      throw thrown;
    });
    await expect(invokeCommand("stop_session")).rejects.toEqual(expected);
    await flush();
    expect(rt.invoke).toHaveBeenLastCalledWith("log_ui_error", {
      line: `stop_session failed: ${expected.code}: ${expected.message}`,
    });
    expect(toAppError(thrown)).toEqual(expected);
  });

  it("does not log a failing log call again", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const rt = fakeRuntime(async () => {
      throw "down";
    });
    await expect(invokeCommand("get_settings")).rejects.toBeTruthy();
    await flush();
    expect(rt.invoke.mock.calls.map((c) => c[0])).toEqual(["get_settings", "log_ui_error"]);
    expect(warn).toHaveBeenCalledWith("[ipc] could not write to the app log", "down");
    warn.mockRestore();
  });
});

it("shapes the arguments of the commands that adjust them", async () => {
  const rt = fakeRuntime(async () => null);
  for (const [percent, sent] of [[140, 100], [-3, 0], [33.5, 34]]) {
    await setOriginalVolume(percent);
    expect(rt.invoke).toHaveBeenLastCalledWith("set_original_volume", { percent: sent });
  }
  await listOpenActionItems();
  expect(rt.invoke).toHaveBeenLastCalledWith("list_open_action_items", { limit: 4 });
  await showMainWindow();
  expect(rt.invoke).toHaveBeenLastCalledWith("show_main_window", { route: null });
});

it("removes a subscription whose listen completes after it was cancelled", async () => {
  const unlisten = vi.fn();
  let complete!: (fn: () => void) => void;
  const rt = fakeRuntime(async () => null);
  rt.listen.mockImplementation(() => new Promise((r) => (complete = r)));
  const handler = vi.fn();
  const stop = listenEvent("session:state", handler);
  await flush();
  stop();
  complete(unlisten);
  await flush();
  expect(unlisten).toHaveBeenCalledTimes(1);
  stop();
  expect(unlisten).toHaveBeenCalledTimes(1);
});

it("keeps the bottom edge in place when the shell window's height changes", async () => {
  const setSize = vi.fn(async () => {});
  const setPosition = vi.fn(async () => {});
  const internals: ShellInternals = {
    invoke: async () => null,
    listen: async () => () => {},
    window: {
      scaleFactor: async () => 2,
      outerPosition: async () => ({ x: 200, y: 1000 }),
      outerSize: async () => ({ width: 1640, height: 440 }),
      setSize,
      setPosition,
    },
  };
  await createShellRuntime(internals).windows.setCurrentHeightKeepingBottom(300);
  expect(setSize).toHaveBeenCalledWith(820, 300);
  expect(setPosition).toHaveBeenCalledWith(100, 420);
});
