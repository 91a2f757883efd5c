import { SHELL_INTERNALS, type IpcRuntime, type Platform } from "./runtime";

/**
 * The page-side interface that the desktop program injects into every page as
 * `window.__VELM_INTERNALS__`. The program's bridge implements it over its own
 * message channel; this module only adapts it to `IpcRuntime`.
 * Positions and sizes are physical pixels, as window systems report them.
 */
export interface ShellInternals {
  platform?: Platform;
  /** Runs a command; resolves with its JSON reply or rejects with what the program sent (an AppError). */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Listens to a window event broadcast to any window; resolves with the unlisten function. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  window: {
    scaleFactor(): Promise<number>;
    outerPosition(): Promise<{ x: number; y: number }>;
    outerSize(): Promise<{ width: number; height: number }>;
    /** Logical size. */
    setSize(width: number, height: number): Promise<void>;
    /** Logical position. */
    setPosition(x: number, y: number): Promise<void>;
  };
}

export function shellInternals(): ShellInternals {
  return (window as unknown as Record<string, ShellInternals>)[SHELL_INTERNALS];
}

export function createShellRuntime(internals: ShellInternals = shellInternals()): IpcRuntime {
  return {
    kind: "shell",
    invoke: (command, args) => internals.invoke(command, args ?? {}),
    listen: (event, handler) => internals.listen(event, handler),
    windows: {
      setCurrentSize: (width, height) => internals.window.setSize(width, height),
      async setCurrentHeightKeepingBottom(height) {
        const w = internals.window;
        const [scale, position, size] = await Promise.all([w.scaleFactor(), w.outerPosition(), w.outerSize()]);
        const x = position.x / scale;
        const y = position.y / scale;
        const oldWidth = size.width / scale;
        const oldHeight = size.height / scale;
        await w.setSize(oldWidth, height);
        await w.setPosition(x, y + oldHeight - height);
      },
    },
  };
}
