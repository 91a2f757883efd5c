/**
 * The main window's in-memory route history (the last visited locations, oldest first) and the
 * remembered ended page, which outlives the page in local storage so a restart reopens it.
 */

const HISTORY_LIMIT = 20;
export const ENDED_PAGE_KEY = "velm.main.endedPage";
const ENDED_PAGE_PATTERN = /^\/meetings\/[^/]+\/ended$/;

let history: string[] = [];

export function isEndedPagePath(pathname: string): boolean {
  return ENDED_PAGE_PATTERN.test(pathname);
}

/** Appends a visited location and remembers it when it is an ended page (forgets it otherwise). */
export function rememberRoute(pathname: string, search: string): void {
  history.push(pathname + search);
  if (history.length > HISTORY_LIMIT) history = history.slice(-HISTORY_LIMIT);
  try {
    if (isEndedPagePath(pathname)) localStorage.setItem(ENDED_PAGE_KEY, pathname);
    else localStorage.removeItem(ENDED_PAGE_KEY);
  } catch {
    console.warn("[routes] cannot remember the ended page");
  }
}

/** The ended page stored by an earlier run, when it still has the ended page's form. */
export function rememberedEndedPage(): string | null {
  try {
    const stored = localStorage.getItem(ENDED_PAGE_KEY);
    return stored !== null && isEndedPagePath(stored) ? stored : null;
  } catch {
    console.warn("[routes] cannot read the remembered ended page");
    return null;
  }
}

/** The newest visited location outside the given prefix: where a "back" link should lead. */
export function backTarget(prefix: string): string {
  for (let i = history.length - 1; i >= 0; i--) {
    if (!history[i].startsWith(prefix)) return history[i];
  }
  return "/";
}

export function routeHistory(): readonly string[] {
  return history;
}
