import { useEffect, useRef, type RefObject } from "react";

export interface DismissOptions {
  /** Listen in the capture phase; Escape then stops there so the page beneath never sees it. */
  capture?: boolean;
  /** Also close on Escape; off where the popup handles its own keys. */
  escape?: boolean;
}

/** Closes a popup on a pointer press outside its anchor (and on Escape) while it is open. */
export function useDismiss(
  open: boolean,
  anchor: RefObject<HTMLElement | null>,
  close: () => void,
  { capture = false, escape = true }: DismissOptions = {},
) {
  // The latest close, so callers may pass a fresh closure each render without re-subscribing.
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      if (!anchor.current?.contains(e.target as Node)) latest.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (capture) e.stopPropagation();
      latest.current();
    };
    document.addEventListener("pointerdown", onPointer, capture);
    if (escape) document.addEventListener("keydown", onKey, capture);
    return () => {
      document.removeEventListener("pointerdown", onPointer, capture);
      if (escape) document.removeEventListener("keydown", onKey, capture);
    };
  }, [open, anchor, capture, escape]);
}
