import { commandNames, eventNames, type CommandKey, type EventKey } from "./names";
import { isNative, type AppError, type IpcRuntime } from "./runtime";

export { isNative, SHELL_INTERNALS } from "./runtime";

let runtimePromise: Promise<IpcRuntime> | null = null;

/** The page's runtime, loaded on first use; every caller shares the same pending promise. */
export function loadRuntime(): Promise<IpcRuntime> {
  if (!runtimePromise) {
    runtimePromise = isNative()
      ? import("./shell").then((m) => m.createShellRuntime())
      : import("../preview/runtime").then((m) => m.getMockRuntime());
  }
  return runtimePromise;
}

/** Puts a runtime in place of the loaded one (tests and embedders); null forgets it. */
export function installRuntime(runtime: IpcRuntime | Promise<IpcRuntime> | null): void {
  runtimePromise = runtime == null ? null : Promise.resolve(runtime);
}

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === "string" && typeof v.message === "string";
}

export function toAppError(value: unknown): AppError {
  if (isAppError(value)) return value;
  if (typeof value === "string") return { code: "internal", message: value };
  if (value instanceof Error) return { code: "internal", message: value.message };
  return { code: "internal", message: "Unknown IPC failure" };
}

export const LOG_COMMAND = commandNames.logUiError;

/** Writes one line to the program's log; never throws and never logs its own failure. */
export function logToApp(line: string): void {
  void loadRuntime()
    .then((rt) => rt.invoke(LOG_COMMAND, { line }))
    .catch((error: unknown) => console.warn("[ipc] could not write to the app log", error));
}

export async function invokeCommand<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const runtime = await loadRuntime();
  try {
    return (await runtime.invoke(command, args)) as T;
  } catch (thrown) {
    const error = toAppError(thrown);
    if (command !== LOG_COMMAND) logToApp(`${command} failed: ${error.code}: ${error.message}`);
    throw error;
  }
}

/** Runs the command of a key of the command table. */
export const callCommand = <R>(key: CommandKey, args?: Record<string, unknown>) => invokeCommand<R>(commandNames[key], args);

/** Subscribes at once and returns the unsubscribe function synchronously. */
export function listenEvent<T>(event: string, handler: (payload: T) => void): () => void {
  let unlisten: (() => void) | null = null;
  let cancelled = false;
  loadRuntime()
    .then((rt) => rt.listen(event, handler as (payload: unknown) => void))
    .then((fn) => {
      if (cancelled) fn();
      else unlisten = fn;
    })
    .catch((error: unknown) => console.error(`[ipc] failed to listen to ${event}`, error));
  return () => {
    cancelled = true;
    const fn = unlisten;
    unlisten = null;
    fn?.();
  };
}

/** The subscription function of one event of the event table. */
export const subscription =
  <P>(key: EventKey) =>
  (handler: (payload: P) => void) =>
    listenEvent<P>(eventNames[key], handler);

let hooksInstalled = false;

export function installErrorHooks(): void {
  if (hooksInstalled || typeof window === "undefined") return;
  hooksInstalled = true;
  window.addEventListener("error", (event: ErrorEvent) => {
    logToApp(`uncaught: ${event.message} (${event.filename}:${event.lineno}:${event.colno})`);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const reason: unknown = event.reason;
    const text = reason instanceof Error ? `${reason.name}: ${reason.message}` : safeJson(reason);
    logToApp(`unhandled rejection: ${text}`);
  });
}

function safeJson(value: unknown): string {
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

export const windowHelpers = {
  isNative,
  setCurrentSize: async (width: number, height: number) =>
    (await loadRuntime()).windows.setCurrentSize(width, height),
  setCurrentHeightKeepingBottom: async (height: number) =>
    (await loadRuntime()).windows.setCurrentHeightKeepingBottom(height),
};
export const { setCurrentSize, setCurrentHeightKeepingBottom } = windowHelpers;
