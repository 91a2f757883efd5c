import { useEffect, useId, useMemo, useRef, useState, type ReactNode, type RefObject } from "react";
import { translate } from "../i18n/catalog";
import { usePopupPlacement } from "./popupPlacement";
import { useDismiss } from "./useDismiss";
import {
  COMMON_LANGUAGES, hasSpeech, languageLongName, searchLanguages, secondaryLanguageName, sortLanguages,
} from "../i18n/languages";

const speechFirst = (codes: readonly string[]) => [...codes.filter(hasSpeech), ...codes.filter((c) => !hasSpeech(c))];

interface Section {
  title: string | null;
  codes: string[];
}

/** Common languages first, then the rest; speech languages lead each section. A query drops the sections. */
export function pickerSections(query: string): Section[] {
  const common = new Set<string>(COMMON_LANGUAGES);
  const sorted = sortLanguages();
  if (query.trim()) return [{ title: null, codes: searchLanguages(query, speechFirst(sorted)) }];
  return [
    { title: translate("languages.picker.common"), codes: speechFirst(COMMON_LANGUAGES) },
    { title: translate("languages.picker.all"), codes: speechFirst(sorted.filter((c) => !common.has(c))) },
  ];
}

export interface LanguagePickerProps {
  label: string;
  value: string | null;
  onPick: (code: string) => void;
  /** The element that opens the picker; it receives the open state. */
  trigger: (props: { open: boolean; toggle: () => void; id: string }) => ReactNode;
  footer?: ReactNode;
  align?: "start" | "end";
}

export function LanguagePicker({ label, value, onPick, trigger, footer, align = "start" }: LanguagePickerProps) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const anchor = useRef<HTMLDivElement>(null);

  useDismiss(open, anchor, () => setOpen(false), { capture: true, escape: false });

  return (
    <div className="language-picker-anchor" ref={anchor}>
      {trigger({ open, toggle: () => setOpen(!open), id })}
      {open && (
        <PickerPopover
          anchor={anchor}
          label={label}
          value={value}
          footer={footer}
          align={align}
          onClose={() => setOpen(false)}
          onPick={(code) => {
            setOpen(false);
            onPick(code);
          }}
        />
      )}
    </div>
  );
}

function PickerPopover(props: {
  anchor: RefObject<HTMLDivElement | null>;
  label: string;
  value: string | null;
  footer?: ReactNode;
  align: "start" | "end";
  onClose: () => void;
  onPick: (code: string) => void;
}) {
  const [query, setQuery] = useState("");
  const sections = useMemo(() => pickerSections(query), [query]);
  const rows = useMemo(() => sections.flatMap((s) => s.codes), [sections]);
  const [active, setActive] = useState(() => (props.value && rows.includes(props.value) ? props.value : rows[0]));
  const listRef = useRef<HTMLDivElement>(null);
  const self = useRef<HTMLDivElement>(null);
  usePopupPlacement(true, props.anchor, self, props.align);

  useEffect(() => {
    listRef.current?.querySelector(`[data-code="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const changeQuery = (next: string) => {
    setQuery(next);
    setActive(pickerSections(next).flatMap((s) => s.codes)[0]);
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      event.preventDefault();
      props.onClose();
      return;
    }
    if (rows.length === 0) return;
    const at = Math.max(0, rows.indexOf(active));
    if (event.key === "ArrowDown") {
      event.preventDefault();
      setActive(rows[(at + 1) % rows.length]);
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setActive(rows[(at - 1 + rows.length) % rows.length]);
    } else if (event.key === "Enter" && active) {
      event.preventDefault();
      props.onPick(active);
    }
  };

  return (
    <div className={`language-picker align-${props.align}`} role="dialog" aria-label={props.label} onKeyDown={onKeyDown} ref={self}>
      <input
        className="language-picker-search"
        type="search"
        autoFocus
        value={query}
        placeholder={translate("languages.picker.search")}
        aria-label={translate("languages.picker.search")}
        onChange={(e) => changeQuery(e.target.value)}
      />
      <div ref={listRef} className="language-picker-list" role="listbox" aria-label={props.label} aria-activedescendant={active ? `lang-${active}` : undefined}>
        {rows.length === 0 && <p className="language-picker-empty">{translate("languages.picker.empty", { query })}</p>}
        {sections.map((section) => (
          <div key={section.title ?? "results"} role="group" aria-label={section.title ?? undefined}>
            {section.title && <div className="language-picker-section">{section.title}</div>}
            {section.codes.map((code) => (
              <div
                key={code}
                id={`lang-${code}`}
                data-code={code}
                role="option"
                aria-selected={code === props.value}
                className={code === active ? "language-row active" : "language-row"}
                onPointerMove={() => setActive(code)}
                onClick={() => props.onPick(code)}
              >
                <span lang={code}>{languageLongName(code)}</span>
                {secondaryLanguageName(code) && <span className="language-secondary">{secondaryLanguageName(code)}</span>}
                {!hasSpeech(code) && (
                  <span className="language-tag" title={translate("languages.picker.textOnlyHint")}>
                    {translate("languages.picker.textOnly")}
                  </span>
                )}
                {code === props.value && <span className="language-check" aria-hidden="true">✓</span>}
              </div>
            ))}
          </div>
        ))}
      </div>
      {props.footer}
    </div>
  );
}

/** The select-field form: the current language with a chevron, opening the same picker. */
export function LanguageSelect(props: Omit<LanguagePickerProps, "trigger">) {
  return (
    <LanguagePicker
      {...props}
      trigger={({ open, toggle, id }) => (
        <button type="button" className="language-select" aria-haspopup="dialog" aria-expanded={open} aria-controls={id} aria-label={props.label} onClick={toggle}>
          {props.value ? languageLongName(props.value) : ""}
          <span className="chevron" aria-hidden="true">▾</span>
        </button>
      )}
    />
  );
}
