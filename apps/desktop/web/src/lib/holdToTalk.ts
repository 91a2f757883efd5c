import { useRef, type MouseEvent, type PointerEvent } from "react";

export const HOLD_MS = 300;

/**
 * A button that toggles on click and pushes to talk while held. A hold (a committed
 * press of at least HOLD_MS) swallows the click that follows it.
 */
export function useHoldToTalk(enabled: boolean, press: (pressed: boolean) => void, click: () => void) {
  const pressedAt = useRef<number | null>(null);
  const wasHold = useRef(false);

  const end = (committed: boolean) => {
    if (pressedAt.current === null) return;
    const heldFor = Date.now() - pressedAt.current;
    pressedAt.current = null;
    press(false);
    wasHold.current = committed && heldFor >= HOLD_MS;
  };

  return {
    onPointerDown(event: PointerEvent<HTMLElement>) {
      if (!enabled || event.button !== 0) return;
      event.currentTarget.setPointerCapture?.(event.pointerId);
      pressedAt.current = Date.now();
      press(true);
    },
    onPointerUp: () => end(true),
    onPointerCancel: () => end(false),
    onLostPointerCapture: () => end(false),
    onClick(_event: MouseEvent<HTMLElement>) {
      if (wasHold.current) {
        wasHold.current = false;
        return;
      }
      click();
    },
  };
}
