import { StrictMode, useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { normalizeUiLanguage, setUiLanguage } from "../i18n/catalog";
import { isLinuxPlatform, usesWindowsKeys } from "../i18n/platform";
import { productInfo } from "../i18n/product";
import { installErrorHooks, isNative } from "../ipc/client";
import { getAccessibilityPrefs, onAccessibilityChanged } from "../ipc";
import { DevPanel } from "../preview/DevPanel";
import { applyAccessibility, guessAccessibility } from "./accessibility";
import { retainAccountFeed, retainAlertFeed, retainSegmentFeed, retainSessionFeed, retainSettingsFeed, retainUpdateFeed } from "./feeds";
import { useSettings } from "./hooks";

export interface WindowOptions {
  /** The page shows the session's lines and so follows every segment event. */
  lines: boolean;
}

export function WindowRoot({ children, options }: { children: ReactNode; options: WindowOptions }) {
  const uiLanguage = normalizeUiLanguage(useSettings((s) => s.settings?.uiLanguage ?? null));
  setUiLanguage(uiLanguage);

  useEffect(() => {
    applyAccessibility(guessAccessibility());
    const releases = [
      ...(options.lines ? [retainSegmentFeed()] : []),
      retainSessionFeed(),
      retainAlertFeed(),
      retainSettingsFeed(),
      retainAccountFeed(),
      retainUpdateFeed(),
    ];
    let eventCame = false;
    const unlisten = onAccessibilityChanged((prefs) => {
      eventCame = true;
      applyAccessibility(prefs);
    });
    getAccessibilityPrefs().then(
      (prefs) => {
        if (!eventCame) applyAccessibility(prefs);
      },
      (error: unknown) => console.warn("[ui] accessibility prefs unavailable; keeping the media-query guess", error),
    );
    return () => {
      unlisten();
      for (const release of releases) release();
    };
    // The options are fixed for the window's life.
  }, []);

  return (
    <div className="window-root" key={uiLanguage}>
      {children}
    </div>
  );
}

export function applyPlatformClasses(): void {
  const root = document.documentElement.classList;
  const ua = navigator.userAgent;
  const params = new URLSearchParams(window.location.search);
  const macShell = isNative() && (ua.includes("Mac OS X") || ua.includes("Macintosh"));
  root.toggle("native-glass", macShell || params.get("native") === "1");
  // Linux takes the Windows look of keys and controls; its own class marks what differs.
  root.toggle("platform-windows", usesWindowsKeys());
  root.toggle("platform-linux", isLinuxPlatform());
  root.toggle("preview", !isNative());
}

export function mountWindow(Page: () => ReactNode, options: WindowOptions, title?: string): void {
  installErrorHooks();
  applyPlatformClasses();
  document.title = title ? `${title} · ${productInfo.displayName}` : productInfo.displayName;
  const element = document.getElementById("root");
  if (!element) throw new Error("#root is missing from the HTML entry");
  createRoot(element).render(
    <StrictMode>
      <WindowRoot options={options}>
        <Page />
      </WindowRoot>
      <DevPanel />
    </StrictMode>,
  );
}
