// What every page needs of its backend, with no dependency of its own, so the IPC
// client, the shell runtime and the preview runtime can all build on it.

export interface AppError {
  code: string;
  message: string;
}

export type Platform = "windows" | "macos" | "linux";

/** What the page needs of its backend: the program's bridge, the preview runtime or a test double. */
export interface IpcRuntime {
  kind: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  windows: {
    setCurrentSize(width: number, height: number): Promise<void>;
    setCurrentHeightKeepingBottom(height: number): Promise<void>;
  };
}

/** Name of the page-internals object that the desktop program injects into every page it serves. */
export const SHELL_INTERNALS = "__VELM_INTERNALS__";

export function isNative(): boolean {
  return typeof window !== "undefined" && (window as unknown as Record<string, unknown>)[SHELL_INTERNALS] != null;
}
