// The preview's self-update: the state of the update option, the scripted download
// and the install that a running session refuses.
import { fail, type Handlers, type PreviewBackend } from "../../preview/backend";
import type * as T from "./types";

const VERSION = "0.1.9";

export class UpdatesPreview {
  update: T.UpdateState;

  constructor(private readonly backend: PreviewBackend, private readonly sessionActive: () => boolean) {
    this.update = this.initialUpdate();
  }

  get mandatory(): boolean {
    return this.update.available?.mandatory ?? false;
  }

  private initialUpdate(): T.UpdateState {
    const base: T.UpdateState = { status: "upToDate", currentVersion: VERSION, available: null, progress: null, lastCheckedMs: Date.now(), errorCode: null, enabled: true };
    const available = (mandatory: boolean): T.AvailableUpdate => ({ version: "0.2.0", notes: "Faster subtitles and a clearer overlay.", pubDate: "2026-12-01T09:00:00Z", mandatory });
    switch (this.backend.options.update) {
      case "available": return { ...base, status: "downloading", available: available(false), progress: 0 };
      case "ready": return { ...base, status: "ready", available: available(false) };
      case "mandatory": return { ...base, status: "ready", available: available(true) };
      case "failed": return { ...base, status: "failed", errorCode: "update.network" };
      default: return base;
    }
  }

  private setUpdate(state: T.UpdateState): T.UpdateState {
    this.update = state;
    this.backend.emit("update:state", state);
    return state;
  }

  /** Advances the download of the "available" option by 20 percent every 600 ms until it is ready. */
  runDownload(): void {
    this.backend.after(600, () => {
      const progress = Math.min(100, (this.update.progress ?? 0) + 20);
      if (progress >= 100) this.setUpdate({ ...this.update, status: "ready", progress: null });
      else {
        this.setUpdate({ ...this.update, progress });
        this.runDownload();
      }
    });
  }

  checkForUpdates(): T.UpdateState {
    const keep = this.update.status === "downloading" || this.update.status === "ready";
    return this.setUpdate({ ...this.update, status: keep ? this.update.status : "upToDate", errorCode: null, lastCheckedMs: Date.now() });
  }

  installUpdate(): null {
    if (this.sessionActive()) throw fail("update.session_active", "a session is running");
    if (this.update.status !== "ready" || !this.update.available) throw fail("update.not_ready", "no update is downloaded");
    console.info(`[mock] would install ${this.update.available.version} and restart`);
    this.setUpdate({ ...this.update, status: "upToDate", currentVersion: this.update.available.version, available: null, progress: null });
    return null;
  }

  handlers() {
    return {
      get_update_state: () => this.update,
      check_for_updates: () => this.checkForUpdates(),
      install_update: () => this.installUpdate(),
    } satisfies Handlers;
  }
}
