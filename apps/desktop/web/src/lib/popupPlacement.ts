import { useLayoutEffect, type RefObject } from "react";

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Placement {
  /** Window coordinates of the popup's top-left corner. */
  left: number;
  top: number;
  /** The height it may take; it scrolls beyond that. */
  maxHeight: number;
}

/** Space kept between the popup and the window's edges, and between the popup and its button. */
const EDGE = 8;
const GAP = 6;

/**
 * Where a popup of the given size goes beside its button inside the window: below it when it fits
 * there, else above it when it fits there, else on the roomier side, scrolling; lined up with the
 * button's start (or end) edge and moved left or right as far as needed to stay inside the window.
 */
export function placePopup(button: Box, size: { width: number; height: number }, view: { width: number; height: number }, align: "start" | "end" = "start"): Placement {
  const below = view.height - button.bottom - GAP - EDGE;
  const above = button.top - GAP - EDGE;
  const down = size.height <= below || (size.height > above && below >= above);
  const maxHeight = Math.max(0, down ? below : above);
  const height = Math.min(size.height, maxHeight);
  const top = down ? button.bottom + GAP : button.top - GAP - height;
  const wanted = align === "start" ? button.left : button.right - size.width;
  const left = Math.max(EDGE, Math.min(wanted, view.width - EDGE - size.width));
  return { left, top, maxHeight };
}

/**
 * Keeps an open popup placed by `placePopup` beside its button. The popup is positioned against the
 * window, so no scrolling or clipping container around the button cuts it off; it follows the
 * button when the window is resized or a container scrolls.
 */
export function usePopupPlacement(
  open: boolean,
  button: RefObject<HTMLElement | null>,
  popup: RefObject<HTMLElement | null>,
  align: "start" | "end" = "start",
): void {
  useLayoutEffect(() => {
    const el = popup.current;
    if (!open || !el) return;
    const place = () => {
      const anchor = button.current;
      if (!anchor) return;
      // Measured at the size its own rules give it with the whole window to take: measured inside
      // a narrow button's box, its lines would wrap to that box and then fill the room where it
      // lands, up to the window's edge. It is held lower only where the room is short.
      Object.assign(el.style, { position: "fixed", left: "0px", top: "0px", right: "auto", bottom: "auto", maxHeight: "" });
      const size = { width: el.offsetWidth, height: el.offsetHeight };
      const { left, top, maxHeight } = placePopup(
        anchor.getBoundingClientRect(),
        size,
        { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
        align,
      );
      Object.assign(el.style, { left: `${left}px`, top: `${top}px`, maxHeight: size.height > maxHeight ? `${maxHeight}px` : "" });
    };
    // The popup's own scrolling moves nothing.
    const onScroll = (e: Event) => {
      if (!(e.target instanceof Node && el.contains(e.target))) place();
    };
    place();
    // Its entries may change while it is open (the playback devices arrive after the menu opens):
    // placed for its first size, a wider menu would run to the window's edge.
    const resized = new ResizeObserver(place);
    resized.observe(el);
    window.addEventListener("resize", place);
    document.addEventListener("scroll", onScroll, true);
    return () => {
      resized.disconnect();
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", onScroll, true);
    };
  }, [open, button, popup, align]);
}
