// The program's self-update.

export type UpdateStatus = "idle" | "checking" | "upToDate" | "downloading" | "ready" | "failed";

export interface AvailableUpdate {
  version: string;
  notes: string;
  pubDate: string | null;
  mandatory: boolean;
}

export interface UpdateState {
  status: UpdateStatus;
  currentVersion: string;
  available: AvailableUpdate | null;
  progress: number | null;
  lastCheckedMs: number | null;
  errorCode: string | null;
  enabled: boolean;
}
