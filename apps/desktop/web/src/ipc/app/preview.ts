// The preview's answers to the program's own window, tray, quit and log commands.
import { arg, type Handlers, type PreviewBackend } from "../../preview/backend";

/** `stopSession` ends a running session, which quitting does first. */
export function appHandlers(backend: PreviewBackend, stopSession: () => void) {
  const { host } = backend;
  return {
    show_main_window: (a) => {
      host.showMainWindow(arg<string | null>(a, "route"));
      return null;
    },
    set_tray_menu: (a) => {
      host.setTrayMenu(arg(a, "request"));
      return null;
    },
    quit_app: () => {
      stopSession();
      host.quitApp();
      return null;
    },
    log_ui_error: (a) => {
      console.warn(`[mock] ui: ${String(a.line).slice(0, 1000)}`);
      return null;
    },
  } satisfies Handlers;
}
