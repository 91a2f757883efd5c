import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installRuntime } from "../../../ipc/client";
import { useHomeData } from "./useHomeData";

// The program's answers: a new object on every call, as the bridge hands them out.
let microphone = "Built-in";
const answer = (command: string): unknown => {
  if (command === "get_device_status") return { microphone: { name: microphone } };
  if (command === "list_meeting_apps") return [{ bundleId: "us.zoom.xos", inCall: false }];
  if (command === "list_meetings") return { items: [], total: 0 };
  return [];
};

beforeEach(() => {
  vi.useFakeTimers();
  microphone = "Built-in";
  installRuntime({
    kind: "test",
    invoke: async (command) => answer(command),
    listen: async () => () => {},
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });
});
afterEach(() => {
  installRuntime(null);
  vi.useRealTimers();
});

it("a refetch that brings the same data leaves the page's data as it was, and a change shows", async () => {
  let renders = 0;
  const view = renderHook(() => (renders++, useHomeData()));
  await act(() => vi.advanceTimersByTimeAsync(0));
  const { device, apps } = view.result.current;
  expect(device).toEqual({ microphone: { name: "Built-in" } });
  const settled = renders;

  await act(() => vi.advanceTimersByTimeAsync(60_000));
  expect(view.result.current.device).toBe(device);
  expect(view.result.current.apps).toBe(apps);
  expect(renders).toBe(settled);

  microphone = "Headset";
  await act(() => vi.advanceTimersByTimeAsync(10_000));
  expect(view.result.current.device).toEqual({ microphone: { name: "Headset" } });
  view.unmount();
});
