import { useEffect, useId, useRef, type ReactNode } from "react";

/**
 * A modal dialog on the native <dialog> element: focus stays inside while it is open and
 * Escape closes it. `dismissible` false ignores Escape and presses outside.
 */
export function Dialog({
  open,
  title,
  onClose,
  children,
  actions,
  dismissible = true,
  className = "",
}: {
  open: boolean;
  title: string;
  onClose: () => void;
  children?: ReactNode;
  actions: ReactNode;
  dismissible?: boolean;
  className?: string;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && !dialog.open) dialog.showModal?.();
    if (!open && dialog.open) dialog.close();
  }, [open]);
  if (!open) return null;
  return (
    <dialog
      ref={ref}
      className={`page-dialog ${className}`}
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        if (dismissible) onClose();
      }}
      onClick={(e) => {
        if (dismissible && e.target === e.currentTarget) onClose();
      }}
    >
      <div className="page-dialog-body">
        <h2 id={titleId}>{title}</h2>
        {children}
        <div className="page-dialog-actions">{actions}</div>
      </div>
    </dialog>
  );
}

/** An on/off switch: a checkbox with the switch role, named and described by its row. */
export function Switch({ checked, onChange, labelledBy, describedBy, disabled }: {
  checked: boolean;
  onChange: (on: boolean) => void;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
}) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="switch"
      checked={checked}
      disabled={disabled}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}

/** The search box of a list page. */
export function SearchField({ label, placeholder, value, onChange, narrow = false }: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  narrow?: boolean;
}) {
  return (
    <input
      type="search"
      className={narrow ? "search-field narrow" : "search-field"}
      aria-label={label}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
