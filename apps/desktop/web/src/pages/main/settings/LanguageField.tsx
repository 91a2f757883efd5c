import { useId } from "react";
import { languageLongName } from "../../../i18n/languages";
import { LanguagePicker } from "../../../lib/LanguagePicker";

/**
 * The language select of a labelled row: its name is the row's label followed by the shown
 * language, so what is read out matches what is on screen.
 */
export function LanguageField({ label, labelId, value, onPick, align = "start" }: {
  label: string;
  labelId: string;
  value: string;
  onPick: (code: string) => void;
  align?: "start" | "end";
}) {
  const valueId = useId();
  return (
    <LanguagePicker
      label={label}
      value={value}
      onPick={onPick}
      align={align}
      trigger={({ open, toggle, id }) => (
        <button
          type="button"
          className="language-select"
          aria-haspopup="dialog"
          aria-expanded={open}
          aria-controls={id}
          aria-labelledby={`${labelId} ${valueId}`}
          onClick={toggle}
        >
          <span id={valueId}>{languageLongName(value)}</span>
          <span className="chevron" aria-hidden="true">▾</span>
        </button>
      )}
    />
  );
}
