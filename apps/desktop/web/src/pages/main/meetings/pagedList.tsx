import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { translate } from "../../../i18n/catalog";
import { toAppError } from "../../../ipc/client";
import type { AppError, Page } from "../../../ipc";
import { errorText } from "../../../stores/errors";

/** The rows shown (from position `offset` of the full result) and the full result's size. */
export interface PagedWindow<T> {
  offset: number;
  items: T[];
  total: number;
}

export type Edge = "before" | "after";
export type LoadKind = Edge | "first";

export const EMPTY_WINDOW: PagedWindow<never> = { offset: 0, items: [], total: 0 };

export const hasEarlier = (w: PagedWindow<unknown>): boolean => w.offset > 0;
export const hasLater = (w: PagedWindow<unknown>): boolean => w.offset + w.items.length < w.total;

/** The (offset, limit) a load asks for. */
export function pageRequest(kind: LoadKind, w: PagedWindow<unknown>, pageSize: number): { offset: number; limit: number } {
  if (kind === "first") return { offset: 0, limit: pageSize };
  if (kind === "after") return { offset: w.offset + w.items.length, limit: pageSize };
  const offset = Math.max(0, w.offset - pageSize);
  return { offset, limit: w.offset - offset };
}

/** Puts a reply into the window, dropping rows at the far end so that at most `max` are held. */
export function mergePage<T>(kind: LoadKind, w: PagedWindow<T>, reply: Page<T>, max: number): PagedWindow<T> {
  if (kind === "first") return { offset: 0, items: reply.items.slice(0, max), total: reply.total };
  if (kind === "after") {
    const items = [...w.items, ...reply.items];
    const dropped = Math.max(0, items.length - max);
    return { offset: w.offset + dropped, items: items.slice(dropped), total: reply.total };
  }
  const items = [...reply.items, ...w.items].slice(0, max);
  return { offset: Math.max(0, w.offset - reply.items.length), items, total: reply.total };
}

export interface PagedListState<T> {
  window: PagedWindow<T>;
  ready: boolean;
  status: "loading" | "idle" | "error";
  error: AppError | null;
  pending: Edge | null;
}

const INITIAL: PagedListState<never> = { window: EMPTY_WINDOW, ready: false, status: "loading", error: null, pending: null };

// ---- scroll anchoring

const ROW_KEY = "data-row-key";

/** The nearest ancestor that scrolls vertically and has more content than height, else the document. */
export function scrollContainerOf(el: Element | null): HTMLElement {
  for (let node = el?.parentElement ?? null; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if ((overflow === "auto" || overflow === "scroll") && node.scrollHeight > node.clientHeight) return node;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

const topOf = (container: HTMLElement): number =>
  container === document.scrollingElement || container === document.documentElement ? 0 : container.getBoundingClientRect().top;

interface Anchor {
  key: string;
  top: number;
}

function noteAnchor(list: HTMLElement | null): Anchor | null {
  if (!list) return null;
  const container = scrollContainerOf(list);
  const containerTop = topOf(container);
  for (const row of list.querySelectorAll<HTMLElement>(`[${ROW_KEY}]`)) {
    const box = row.getBoundingClientRect();
    if (box.bottom > containerTop) return { key: row.getAttribute(ROW_KEY) ?? "", top: box.top };
  }
  return null;
}

function restoreAnchor(list: HTMLElement | null, anchor: Anchor): void {
  if (!list) return;
  const row = [...list.querySelectorAll<HTMLElement>(`[${ROW_KEY}]`)].find((r) => r.getAttribute(ROW_KEY) === anchor.key);
  if (!row) return;
  const shift = row.getBoundingClientRect().top - anchor.top;
  if (shift !== 0) scrollContainerOf(list).scrollBy({ top: shift, behavior: "instant" });
}

/** The attribute that marks a row for scroll anchoring. */
export const rowKey = (key: string) => ({ [ROW_KEY]: key });

// ---- the hook

/**
 * A list fetched page by page in both directions, restarted whenever `keys` change. A reply
 * of an older generation (an earlier query) is dropped; a failure keeps the rows shown.
 */
export function usePagedList<T>(
  fetch: (offset: number, limit: number) => Promise<Page<T>>,
  pageSize: number,
  max: number,
  keys: readonly unknown[],
  listRef: RefObject<HTMLElement | null>,
) {
  const [stored, setState] = useState<PagedListState<T>>(INITIAL);
  // Rows of an earlier query are never drawn with a new one: until its first load starts, a new query shows nothing.
  const stamp = JSON.stringify(keys);
  const stampRef = useRef(stamp);
  const state = stampRef.current === stamp ? stored : (INITIAL as PagedListState<T>);
  const current = useRef(state);
  current.current = state;
  const generation = useRef(0);
  const inFlight = useRef(false);
  const anchor = useRef<Anchor | null>(null);
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;

  const load = useCallback(
    (kind: LoadKind) => {
      if (kind !== "first" && inFlight.current) return;
      if (kind === "first") generation.current += 1;
      const gen = generation.current;
      const { offset, limit } = pageRequest(kind, current.current.window, pageSize);
      inFlight.current = true;
      setState((s) => ({ ...s, status: "loading", pending: kind === "first" ? null : kind }));
      fetchRef.current(offset, limit).then(
        (reply) => {
          if (gen !== generation.current) return;
          inFlight.current = false;
          setState((s) => ({ window: mergePage(kind, s.window, reply, max), ready: true, status: "idle", error: null, pending: null }));
        },
        (thrown) => {
          if (gen !== generation.current) return;
          inFlight.current = false;
          setState((s) => ({ ...s, status: "error", error: toAppError(thrown) }));
        },
      );
    },
    [pageSize, max],
  );

  useEffect(() => {
    stampRef.current = stamp;
    inFlight.current = false;
    anchor.current = null;
    current.current = INITIAL;
    setState(INITIAL);
    load("first");
    // The keys are the query; `load` is stable for a list's page size.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load, ...keys]);

  const loadEdge = useCallback(
    (edge: Edge) => {
      const w = current.current.window;
      if (edge === "before" ? !hasEarlier(w) : !hasLater(w)) return;
      anchor.current = noteAnchor(listRef.current);
      load(edge);
    },
    [load, listRef],
  );

  const retry = useCallback(() => {
    const s = current.current;
    if (!s.ready) load("first");
    else loadEdge(s.pending === "before" ? "before" : "after");
  }, [load, loadEdge]);

  useLayoutEffect(() => {
    if (!anchor.current) return;
    restoreAnchor(listRef.current, anchor.current);
    anchor.current = null;
  }, [state.window, listRef]);

  return { ...state, load, loadEdge, retry };
}

export type PagedList<T> = ReturnType<typeof usePagedList<T>>;

/** Loads an edge whenever its marker scrolls into view; renewed after every change of the rows. */
function useEdgeObserver(list: PagedList<unknown>, edge: Edge, marker: RefObject<HTMLElement | null>, observe: boolean) {
  const active = observe && list.status === "idle" && (edge === "before" ? hasEarlier(list.window) : hasLater(list.window));
  const { loadEdge } = list;
  useEffect(() => {
    const el = marker.current;
    if (!active || !el || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) loadEdge(edge);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [active, edge, marker, loadEdge, list.window]);
}

/**
 * One edge of a paged list: the error with "Retry" when this edge failed, else a button that
 * loads it, observed so that it loads when scrolled into view. `showFirstError` also puts a failed
 * first load here (the transcript's lower edge).
 */
export function ListEdge({ list, edge, showFirstError = false, observe = true }: {
  list: PagedList<unknown>;
  edge: Edge;
  showFirstError?: boolean;
  /** False while the page itself steers the loading (a jump to a line). */
  observe?: boolean;
}) {
  const marker = useRef<HTMLDivElement>(null);
  useEdgeObserver(list, edge, marker, observe);
  const failedHere = list.status === "error" && (list.ready ? list.pending === edge : showFirstError);
  let content: ReactNode;
  if (failedHere) {
    content = (
      <div className="list-edge-error" role="alert">
        <span>{list.error ? errorText(list.error) : translate("common.loadFailed")}</span>
        <button type="button" className="btn small" onClick={list.retry}>
          {translate("common.retry")}
        </button>
      </div>
    );
  } else {
    const pendingHere = list.status === "loading" && (list.pending === edge || (!list.ready && edge === "after"));
    content = (
      <button type="button" className="btn small ghost" disabled={list.status !== "idle"} onClick={() => list.loadEdge(edge)}>
        {pendingHere ? translate("common.loading") : translate(edge === "before" ? "common.loadEarlier" : "common.loadMore")}
      </button>
    );
  }
  return (
    <div className={`list-edge list-edge-${edge}`}>
      {edge === "after" && content}
      <div ref={marker} className="list-edge-marker" aria-hidden="true" />
      {edge === "before" && content}
    </div>
  );
}

/** The search query: the field's trimmed text 250 ms after the last keystroke. */
export function useDebouncedQuery(text: string, delayMs = 250): string {
  const [query, setQuery] = useState(text.trim());
  useEffect(() => {
    const timer = setTimeout(() => setQuery(text.trim()), delayMs);
    return () => clearTimeout(timer);
  }, [text, delayMs]);
  return query;
}
