// What every family of the scripted backend shares: the options, the host's window
// operations, the event listeners and the timers that `dispose` clears.
import type { CommandName } from "../ipc/names";
import type { AppError } from "../ipc/runtime";
import type { PermissionKind } from "../ipc/devices/types";
import type { TrayMenu } from "../ipc/app/types";
import type { PreviewOptions } from "./options";

export interface HostOperations {
  showMainWindow(route: string | null): void;
  setTrayMenu(menu: TrayMenu): void;
  openSystemSettings(kind: PermissionKind): void;
  quitApp(): void;
}

export type Args = Record<string, unknown>;
export type Handler = (args: Args) => unknown;
/** A family's command handlers, by command name. */
export type Handlers = Partial<Record<CommandName, Handler>>;

export const fail = (code: string, message: string): AppError => ({ code, message });
export const copy = <V>(value: V): V => (value === undefined ? value : structuredClone(value));
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
export const arg = <V>(args: Args, key: string) => args[key] as V;

type Timer = ReturnType<typeof setTimeout>;

export class PreviewBackend {
  private timers = new Set<Timer>();
  private intervals: ReturnType<typeof setInterval>[] = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** The timer groups of the families, cleared with the backend's own. */
  private groups = new Set<Set<Timer>>();

  constructor(readonly options: PreviewOptions, readonly host: HostOperations) {}

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    this.listeners.set(event, set);
    set.add(handler);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) {
      const delivered = copy(payload);
      queueMicrotask(() => handler(delivered));
    }
  }

  /** Runs `fn` once after `ms`; a group lets its owner cancel its own timers early. */
  after(ms: number, fn: () => void, group: Set<Timer> = this.timers): void {
    const id = setTimeout(() => {
      group.delete(id);
      fn();
    }, ms);
    group.add(id);
    if (group !== this.timers) this.groups.add(group);
  }

  every(ms: number, fn: () => void): void {
    this.intervals.push(setInterval(fn, ms));
  }

  dispose(): void {
    for (const group of [this.timers, ...this.groups]) {
      for (const id of group) clearTimeout(id);
      group.clear();
    }
    for (const id of this.intervals) clearInterval(id);
    this.intervals = [];
    this.listeners.clear();
  }
}
