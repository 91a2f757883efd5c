import { createStore } from "zustand/vanilla";
import type { Alert } from "../ipc";

export interface Notice {
  id: string;
  tone: string;
  text: string;
}

export interface AlertStoreState {
  /** In order of arrival; a re-raised alert moves to the end. */
  alerts: Alert[];
  /** At most four, oldest first. */
  notices: Notice[];
}

export const MAX_NOTICES = 4;

export const alertStore = createStore<AlertStoreState>(() => ({ alerts: [], notices: [] }));

let noticeCounter = 0;

export function addAlert(alert: Alert): void {
  alertStore.setState((s) => ({ alerts: [...s.alerts.filter((a) => a.id !== alert.id), alert] }));
}

export function clearAlert(id: string): void {
  alertStore.setState((s) => ({ alerts: s.alerts.filter((a) => a.id !== id) }));
}

export function pushNotice(notice: { tone: string; text: string }): string {
  noticeCounter += 1;
  const id = `notice-${noticeCounter}`;
  alertStore.setState((s) => ({
    notices: [...s.notices.slice(-(MAX_NOTICES - 1)), { id, tone: notice.tone, text: notice.text }],
  }));
  return id;
}

export function dismissNotice(id: string): void {
  alertStore.setState((s) => ({ notices: s.notices.filter((n) => n.id !== id) }));
}
