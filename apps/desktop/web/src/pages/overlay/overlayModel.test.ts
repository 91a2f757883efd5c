import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { autoHideControls, heightFollower, presetOf } from "./overlayModel";

describe("overlay text size", () => {
  it.each([[1.1, "M"], [0.94, "S"], [1.15, "L"], [0.95, "M"]])("a stored %f shows as %s", (scale, preset) => expect(presetOf(scale)).toBe(preset));
});

describe("overlay height", () => {
  it("sends rounded-up changes only, never 0, and retries after a failure", async () => {
    const send = vi.fn(async (_h: number) => {});
    const report = vi.fn();
    const follow = heightFollower(send, report);
    follow(0);
    follow(149.2);
    follow(150);
    follow(210);
    expect(send.mock.calls.map((c) => c[0])).toEqual([150, 210]);
    send.mockRejectedValueOnce(new Error("no window"));
    follow(180);
    await Promise.resolve();
    await Promise.resolve();
    expect(report).toHaveBeenCalled();
    follow(180);
    expect(send).toHaveBeenLastCalledWith(180);
  });
});

describe("auto-hidden controls", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hides after the delay, not while the pointer rests on the bar, and never when pinned or 0", () => {
    const changes: boolean[] = [];
    const hide = autoHideControls((v) => changes.push(v));
    hide.configure(5000, false);
    hide.pointerEnter();
    vi.advanceTimersByTime(6000);
    expect(hide.shown()).toBe(true);
    hide.pointerLeave();
    vi.advanceTimersByTime(4999);
    expect(hide.shown()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(changes).toEqual([false]);
    hide.focusIn();
    expect(hide.shown()).toBe(true);
    hide.configure(2000, true);
    vi.advanceTimersByTime(10_000);
    expect(hide.shown()).toBe(true);
    hide.configure(0, false);
    vi.advanceTimersByTime(10_000);
    expect(hide.shown()).toBe(true);
    hide.dispose();
  });
});
