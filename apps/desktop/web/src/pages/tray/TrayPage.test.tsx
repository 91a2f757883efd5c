import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { useNow } from "./TrayPage";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000);
});
afterEach(() => vi.useRealTimers());

it("keeps no timer while the menu shows no call, and reads the time afresh when one shows", () => {
  const view = renderHook(({ showsCall }) => useNow(showsCall), { initialProps: { showsCall: false } });
  expect(vi.getTimerCount()).toBe(0);
  act(() => vi.advanceTimersByTime(600_000));
  expect(view.result.current).toBe(1_000_000);

  view.rerender({ showsCall: true });
  expect(view.result.current).toBe(1_600_000);
  act(() => vi.advanceTimersByTime(15_000));
  expect(view.result.current).toBe(1_615_000);

  view.rerender({ showsCall: false });
  expect(vi.getTimerCount()).toBe(0);
});
