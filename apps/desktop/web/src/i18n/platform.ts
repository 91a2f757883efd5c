import { SHELL_INTERNALS, type Platform } from "../ipc/runtime";

const PLATFORMS: readonly Platform[] = ["windows", "macos", "linux"];
let cached: Platform | null = null;

function isPlatform(value: unknown): value is Platform {
  return typeof value === "string" && (PLATFORMS as readonly string[]).includes(value);
}

/**
 * Inside the program the shell names the platform; in a browser the `platform`
 * query parameter does, else the user agent (anything but Windows reads as macOS).
 * Computed once per page.
 */
export function detectPlatform(): Platform {
  if (cached) return cached;
  if (typeof window === "undefined") return (cached = "macos");
  const internals = (window as unknown as Record<string, { platform?: unknown } | undefined>)[SHELL_INTERNALS];
  const fromShell = internals?.platform;
  const fromQuery = new URLSearchParams(window.location.search).get("platform");
  if (isPlatform(fromShell)) cached = fromShell;
  else if (isPlatform(fromQuery)) cached = fromQuery;
  else cached = navigator.userAgent.includes("Windows NT") ? "windows" : "macos";
  return cached;
}

export const isWindowsPlatform = () => detectPlatform() === "windows";
export const isLinuxPlatform = () => detectPlatform() === "linux";
/** Linux uses the Windows names of keys and the Windows shortcut forms. */
export const usesWindowsKeys = () => detectPlatform() !== "macos";

/** Pins the platform (tests); null detects it again. */
export function overridePlatform(platform: Platform | null): void {
  cached = platform;
}
