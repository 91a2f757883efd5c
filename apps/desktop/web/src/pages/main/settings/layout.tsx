import { useId, type ReactNode } from "react";

export interface RowIds {
  labelId: string;
  hintId: string | undefined;
}

/** A section's heading and description, then its groups. */
export function SectionFrame({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <div className="settings-section">
      <header className="section-header">
        <h1>{title}</h1>
        {description && <p className="page-subtitle">{description}</p>}
      </header>
      {children}
    </div>
  );
}

/** A titled region of rows; `aside` sits beside the title. */
export function Group({ title, aside, children }: { title?: string; aside?: ReactNode; children: ReactNode }) {
  const id = useId();
  return (
    <section className="settings-group" aria-labelledby={title ? id : undefined}>
      {(title || aside) && (
        <div className="group-title-row">
          {title && <h2 id={id}>{title}</h2>}
          {aside}
        </div>
      )}
      <div className="settings-rows">{children}</div>
    </section>
  );
}

/** A label with an optional hint and a control labelled by the label and described by the hint. */
export function Row({ label, hint, wide = false, children }: {
  label: ReactNode;
  hint?: ReactNode;
  wide?: boolean;
  children: (ids: RowIds) => ReactNode;
}) {
  const labelId = useId();
  const hintId = useId();
  return (
    <div className={`settings-row ${wide ? "wide" : ""}`}>
      <div className="row-text">
        <span id={labelId} className="row-label">
          {label}
        </span>
        {hint && (
          <span id={hintId} className="row-hint">
            {hint}
          </span>
        )}
      </div>
      <div className="row-control">{children({ labelId, hintId: hint ? hintId : undefined })}</div>
    </div>
  );
}
