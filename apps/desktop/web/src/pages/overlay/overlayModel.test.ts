import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { autoHideControls, frameBatcher, heightFollower, presetOf } from "./overlayModel";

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

describe("frame batching", () => {
  // A clock whose frames and hidden-page timers run when the test says.
  function fakeClock() {
    const queued: { run: () => void; hidden: boolean }[] = [];
    const clock = {
      isHidden: false,
      queued,
      request: (run: () => void, hidden: boolean) => {
        const entry = { run, hidden };
        queued.push(entry);
        return () => queued.splice(queued.indexOf(entry), 1);
      },
      hidden: () => clock.isHidden,
      tick: () => queued.splice(0).forEach((e) => e.run()),
    };
    return clock;
  }

  it("draws once a frame, seldom while hidden, and at once when shown", () => {
    const clock = fakeClock();
    const draw = vi.fn();
    const batcher = frameBatcher(draw, clock);
    for (let i = 0; i < 5; i++) batcher.changed();
    expect(draw).not.toHaveBeenCalled();
    clock.tick();
    expect(draw).toHaveBeenCalledTimes(1);
    clock.tick();
    expect(draw).toHaveBeenCalledTimes(1);

    batcher.changed();
    clock.isHidden = true;
    batcher.visibilityChanged();
    for (let i = 0; i < 5; i++) batcher.changed();
    expect(clock.queued.map((e) => e.hidden)).toEqual([true]);
    clock.tick();
    expect(draw).toHaveBeenCalledTimes(2);

    batcher.changed();
    clock.isHidden = false;
    batcher.visibilityChanged();
    expect(draw).toHaveBeenCalledTimes(3);
    expect(clock.queued).toEqual([]);

    batcher.changed();
    batcher.dispose();
    expect(clock.queued).toEqual([]);
  });
});
