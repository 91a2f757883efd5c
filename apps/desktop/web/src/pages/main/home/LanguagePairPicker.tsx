import { translate } from "../../../i18n/catalog";
import { languageName } from "../../../i18n/languages";
import type { LanguagePair } from "../../../ipc";
import { LanguagePicker } from "../../../lib/LanguagePicker";
import { PageIcon } from "../shell/icons";

/** The two language sides with a swap; picking the other side's language swaps the pair. */
export function LanguagePairPicker({ pair, onChange }: { pair: LanguagePair; onChange: (pair: LanguagePair) => void }) {
  const side = (which: "mine" | "theirs") => {
    const other = which === "mine" ? "theirs" : "mine";
    const name = languageName(pair[which]);
    return (
      <LanguagePicker
        label={translate(which === "mine" ? "home.languages.mineMenu" : "home.languages.theirsMenu")}
        value={pair[which]}
        onPick={(code) => {
          if (code === pair[which]) return;
          onChange(code === pair[other] ? { [which]: code, [other]: pair[which] } as unknown as LanguagePair : { ...pair, [which]: code });
        }}
        trigger={({ open, toggle, id }) => (
          <button
            type="button"
            className="language-side"
            aria-haspopup="dialog"
            aria-expanded={open}
            aria-controls={id}
            onClick={toggle}
          >
            <span className="sr-only">{translate(which === "mine" ? "home.languages.mineLabel" : "home.languages.theirsLabel", { language: name })}</span>
            <span className="language-side-head" aria-hidden="true">{translate(which === "mine" ? "home.iSpeak" : "home.theySpeak")}</span>
            <span className={`language-side-name${name.length > 10 ? " long" : ""}`} aria-hidden="true">{name}</span>
          </button>
        )}
      />
    );
  };
  return (
    <div className="language-pair">
      {side("mine")}
      <button type="button" className="icon-button swap" aria-label={translate("home.swap")} title={translate("home.swap")} onClick={() => onChange({ mine: pair.theirs, theirs: pair.mine })}>
        <PageIcon name="swap" />
      </button>
      {side("theirs")}
    </div>
  );
}
