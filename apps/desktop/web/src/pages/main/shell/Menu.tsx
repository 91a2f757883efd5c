import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { usePopupPlacement } from "../../../lib/popupPlacement";
import { useDismiss } from "../../../lib/useDismiss";

export type MenuEntry =
  | { kind: "item"; key: string; label: ReactNode; detail?: ReactNode; checked?: boolean; disabled?: boolean; onSelect?: () => void }
  | { kind: "section"; key: string; label: string }
  | { kind: "separator"; key: string };

export interface MenuProps {
  /** The accessible name of the menu. */
  label: string;
  entries: MenuEntry[];
  /** Renders the opening button; it gets the props it must spread. */
  trigger: (props: { "aria-haspopup": "menu"; "aria-expanded": boolean; "aria-controls": string; onClick: () => void }) => ReactNode;
  onOpen?: () => void;
  align?: "start" | "end";
  className?: string;
}

/**
 * A pop-up menu: opens where it fits inside the window, closes on choosing, on a press outside and
 * on Escape; arrow keys move between items.
 */
export function Menu({ label, entries, trigger, onOpen, align = "start", className }: MenuProps) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const anchor = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>("[role^=menuitem]:not([aria-disabled=true])")?.focus();
  }, [open]);
  // Escape is handled on the anchor itself so focus can go back to the trigger.
  useDismiss(open, anchor, () => setOpen(false), { escape: false });
  usePopupPlacement(open, anchor, list, align);

  const toggle = () => {
    if (!open) onOpen?.();
    setOpen(!open);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      setOpen(false);
      anchor.current?.querySelector<HTMLElement>("[aria-haspopup=menu]")?.focus();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    const items = [...(list.current?.querySelectorAll<HTMLElement>("[role^=menuitem]:not([aria-disabled=true])") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next]?.focus();
  };

  return (
    <div className={`menu-anchor ${className ?? ""}`} ref={anchor} onKeyDown={onKeyDown}>
      {trigger({ "aria-haspopup": "menu", "aria-expanded": open, "aria-controls": id, onClick: toggle })}
      {open && (
        <div className={`menu align-${align}`} role="menu" id={id} aria-label={label} ref={list}>
          {entries.map((entry) => {
            if (entry.kind === "separator") return <div key={entry.key} role="separator" className="menu-separator" />;
            if (entry.kind === "section") return <div key={entry.key} className="menu-section" role="presentation">{entry.label}</div>;
            const radio = entry.checked !== undefined;
            return (
              <div
                key={entry.key}
                role={radio ? "menuitemradio" : "menuitem"}
                aria-checked={radio ? entry.checked : undefined}
                aria-disabled={entry.disabled || undefined}
                tabIndex={-1}
                className={`menu-item${entry.checked ? " checked" : ""}`}
                onClick={() => {
                  if (entry.disabled) return;
                  setOpen(false);
                  entry.onSelect?.();
                }}
                onKeyDown={(e) => {
                  if ((e.key === "Enter" || e.key === " ") && !entry.disabled) {
                    e.preventDefault();
                    setOpen(false);
                    entry.onSelect?.();
                  }
                }}
              >
                <span className="menu-check" aria-hidden="true">{entry.checked ? "✓" : ""}</span>
                <span className="menu-text">
                  <span>{entry.label}</span>
                  {entry.detail && <span className="menu-detail">{entry.detail}</span>}
                </span>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
