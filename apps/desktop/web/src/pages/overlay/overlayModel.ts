export const LAG_WARNING_MS = 6000;
export const DEFAULT_HIDE_MS = 2000;
export const FONT_PRESETS = { S: 0.9, M: 1.0, L: 1.2 } as const;
export type FontPreset = keyof typeof FONT_PRESETS;

/** The preset a stored text scale shows as. */
export const presetOf = (scale: number): FontPreset => (scale < 0.95 ? "S" : scale > 1.1 ? "L" : "M");

/** Asks the window for a new height only when it changed and the page is laid out. */
export function heightFollower(send: (height: number) => Promise<void>, report: (error: unknown) => void) {
  let last = 0;
  return (measured: number) => {
    const height = Math.ceil(measured);
    if (height === 0 || height === last) return;
    last = height;
    send(height).catch((error: unknown) => {
      // Forget it so the next size change asks again.
      last = 0;
      report(error);
    });
  };
}

export interface AutoHide {
  /** Whether the controls are shown now. */
  shown: () => boolean;
  configure: (delayMs: number, pinned: boolean) => void;
  pointerEnter: () => void;
  pointerMove: () => void;
  pointerLeave: () => void;
  focusIn: () => void;
  focusOut: () => void;
  dispose: () => void;
}

/** Hides the overlay's control rows a while after the pointer and focus left the bar. */
export function autoHideControls(onChange: (shown: boolean) => void): AutoHide {
  let delay = DEFAULT_HIDE_MS;
  let pinned = false;
  let visible = true;
  let over = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const set = (v: boolean) => {
    if (v === visible) return;
    visible = v;
    onChange(v);
  };
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const restart = () => {
    cancel();
    if (pinned || delay <= 0) return;
    timer = setTimeout(() => {
      timer = null;
      if (!over) set(false);
    }, delay);
  };
  return {
    shown: () => visible || pinned || delay <= 0,
    configure(d, p) {
      delay = d;
      pinned = p;
      restart();
    },
    pointerEnter() {
      over = true;
      cancel();
      set(true);
    },
    pointerMove() {
      set(true);
    },
    pointerLeave() {
      over = false;
      restart();
    },
    focusIn() {
      cancel();
      set(true);
    },
    focusOut: restart,
    dispose: cancel,
  };
}

/** How often a hidden overlay still brings its lines up to date, for readers of the page other than eyes. */
export const HIDDEN_DRAW_MS = 1000;

export interface FrameClock {
  /** Runs `run` with the next frame, or after HIDDEN_DRAW_MS while hidden; returns its canceller. */
  request: (run: () => void, hidden: boolean) => () => void;
  hidden: () => boolean;
}

export const browserFrames: FrameClock = {
  request(run, hidden) {
    if (hidden) {
      const id = setTimeout(run, HIDDEN_DRAW_MS);
      return () => clearTimeout(id);
    }
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  },
  hidden: () => document.visibilityState === "hidden",
};

export interface FrameBatcher {
  /** Something the page shows changed: draw it with the next frame (seldom while hidden). */
  changed: () => void;
  /** The page was shown or hidden; a page just shown draws what it missed at once. */
  visibilityChanged: () => void;
  dispose: () => void;
}

/**
 * Coalesces changes into one `draw` a frame, and into one a HIDDEN_DRAW_MS while the
 * page is hidden: live lines update many times a second, faster than anyone reads them.
 */
export function frameBatcher(draw: () => void, clock: FrameClock): FrameBatcher {
  let pending = false;
  let cancel: (() => void) | null = null;
  const stop = () => {
    cancel?.();
    cancel = null;
  };
  const flush = () => {
    cancel = null;
    if (!pending) return;
    pending = false;
    draw();
  };
  const schedule = () => {
    if (cancel === null) cancel = clock.request(flush, clock.hidden());
  };
  return {
    changed() {
      pending = true;
      schedule();
    },
    visibilityChanged() {
      stop();
      if (!clock.hidden()) flush();
      else if (pending) schedule();
    },
    dispose: stop,
  };
}
