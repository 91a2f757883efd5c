// The scripted backend of the pages in a plain browser: one part per command family,
// joined here into one runtime with the program's command and event names.
import { AccountPreview } from "../ipc/account/preview";
import { appHandlers } from "../ipc/app/preview";
import { DevicesPreview } from "../ipc/devices/preview";
import type { AccessibilityPrefs } from "../ipc/devices/types";
import { GlossaryPreview } from "../ipc/glossary/preview";
import { MeetingsPreview } from "../ipc/meetings/preview";
import { allCommands, type CommandName } from "../ipc/names";
import type { IpcRuntime } from "../ipc/runtime";
import { SessionPreview } from "../ipc/session/preview";
import type { Alert, AlertKindName } from "../ipc/session/types";
import { SettingsPreview } from "../ipc/settings/preview";
import { UpdatesPreview } from "../ipc/updates/preview";
import { detectPlatform } from "../i18n/platform";
import { copy, fail, PreviewBackend, type Handler, type HostOperations } from "./backend";
import { ALERT_KINDS, readOptions, windowKindOf, type PreviewOptions } from "./options";

export type { HostOperations } from "./backend";

export const MOCKED_COMMANDS = allCommands;
export const INVOKE_DELAY_MS = 8;

export interface MockControls {
  raiseAlert(kind: AlertKindName): Alert;
  setAccessibility(prefs: AccessibilityPrefs): void;
  alertKinds: readonly AlertKindName[];
}

/** The scripted program: one part per command family. */
export interface MockEngine {
  session: SessionPreview;
  devices: DevicesPreview;
  meetings: MeetingsPreview;
  glossary: GlossaryPreview;
  settings: SettingsPreview;
  account: AccountPreview;
  updates: UpdatesPreview;
}

export interface MockRuntime extends IpcRuntime {
  handlers: Record<CommandName, Handler>;
  engine: MockEngine;
  controls: MockControls;
  dispose(): void;
}

function createEngine(backend: PreviewBackend): MockEngine {
  const now = Date.now();
  const glossary = new GlossaryPreview(now);
  const meetings = new MeetingsPreview(backend, glossary, now);
  const devices = new DevicesPreview(backend, now);
  const settings = new SettingsPreview(backend, now);
  settings.onSaved((saved) => devices.followOutput(saved.listenOutputDevice));
  const updates = new UpdatesPreview(backend, () => session.active);
  const session: SessionPreview = new SessionPreview(backend, { settings, devices, glossary, meetings, updateRequired: () => updates.mandatory }, now);
  const account = new AccountPreview(backend, settings, () => session.stopIfActive());
  const { alert, update } = backend.options;
  if (alert) backend.after(600, () => session.raiseAlert(alert));
  if (update === "available") updates.runDownload();
  return { session, devices, meetings, glossary, settings, account, updates };
}

export function createMockRuntime(options: PreviewOptions, host: HostOperations): MockRuntime {
  const backend = new PreviewBackend(options, host);
  const engine = createEngine(backend);
  const handlers: Record<CommandName, Handler> = {
    ...engine.session.handlers(),
    ...engine.devices.handlers(),
    ...engine.meetings.handlers(),
    ...engine.glossary.handlers(),
    ...engine.settings.handlers(),
    ...engine.account.handlers(),
    ...engine.updates.handlers(),
    ...appHandlers(backend, () => engine.session.stopIfActive()),
  };
  return {
    kind: "mock",
    handlers,
    engine,
    controls: {
      raiseAlert: (kind) => engine.session.raiseAlert(kind),
      setAccessibility: (prefs) => engine.devices.setAccessibility(prefs),
      alertKinds: ALERT_KINDS,
    },
    invoke(command, args = {}) {
      const handler = (handlers as Partial<Record<string, Handler>>)[command];
      if (!handler) return Promise.reject(fail("internal", `No mock for ${command}`));
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          try {
            resolve(copy(handler(args)));
          } catch (error) {
            reject(error);
          }
        }, INVOKE_DELAY_MS);
      });
    },
    listen: (event, handler) => Promise.resolve(backend.listen(event, handler)),
    windows: { setCurrentSize: () => Promise.resolve(), setCurrentHeightKeepingBottom: () => Promise.resolve() },
    dispose: () => backend.dispose(),
  };
}

export const browserHost: HostOperations = {
  showMainWindow: (route) => {
    window.open(`/#${route ?? ""}`, "velm-main");
  },
  setTrayMenu: () => {},
  openSystemSettings: (kind) => {
    const place = { windows: "Windows Settings › Privacy & security", linux: "Sound settings", macos: "System Settings › Privacy" }[detectPlatform()];
    console.info(`[mock] would open ${place} › ${kind}`);
  },
  quitApp: () => {
    document.documentElement.dataset.mockQuit = "true";
  },
};

let single: MockRuntime | null = null;

/** Press and release of push-to-talk from the keyboard, and the main window's visibility. */
function installPageHooks(runtime: MockRuntime, kind: PreviewOptions["window"]): void {
  const session = runtime.engine.session;
  if (kind === "main") {
    document.addEventListener("visibilitychange", () => session.setMainHidden(document.visibilityState === "hidden"));
  }
  window.addEventListener("keydown", (event) => {
    if (event.code === "Space" && event.altKey && !event.repeat) session.setPushToTalk(true);
  });
  window.addEventListener("keyup", (event) => {
    if (event.code === "Space" || event.key === "Alt") session.setPushToTalk(false);
  });
}

export function getMockRuntime(): MockRuntime {
  if (single) return single;
  const kind = windowKindOf(document);
  const options = readOptions(window.location.search, kind, detectPlatform() !== "macos");
  single = createMockRuntime(options, browserHost);
  installPageHooks(single, kind);
  (window as unknown as { __velmMock: MockControls }).__velmMock = single.controls;
  return single;
}
