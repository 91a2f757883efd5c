import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Icon } from "../../../lib/icons";
import { useSearchParams } from "react-router";
import { translate, translateCount } from "../../../i18n/catalog";
import { daysAgo, formatMonthDay } from "../../../i18n/format";
import { formatLanguageDirection } from "../../../i18n/languages";
import { toAppError } from "../../../ipc/client";
import * as ipc from "../../../ipc";
import type { AppError, GlossaryMode, GlossaryScope, GlossaryTerm } from "../../../ipc";
import { errorText, reportError, showToast } from "../../../stores/errors";
import { useSettings } from "../../../stores/hooks";
import { usePopupPlacement } from "../../../lib/popupPlacement";
import { useDismiss } from "../../../lib/useDismiss";
import {
  directionKey, directionsOf, editOf, GLOSSARY_TABS, inDirection, inTab, invalidField, matchesSearch, newEdit, ROWS_STEP, scopeOfTab,
  type GlossaryTab, type TermEdit,
} from "./glossaryModel";
import { SearchField } from "../../../lib/SearchField";
import "../meetings/history.css";

export function lastUsedText(term: GlossaryTerm, now = Date.now()): string {
  if (term.lastHitUnixMs === null || term.hitCount === 0) return translate("glossary.neverHit");
  const days = daysAgo(term.lastHitUnixMs, now);
  if (days === 0) return translate("glossary.hitToday", { count: term.hitCount });
  if (days === 1) return translate("glossary.hitYesterday", { count: term.hitCount });
  return formatMonthDay(term.lastHitUnixMs);
}

export function GlossaryPage() {
  const pair = useSettings((s) => s.settings?.languages);
  const directions = directionsOf(pair);
  const [params, setParams] = useSearchParams();
  const [terms, setTerms] = useState<GlossaryTerm[] | null>(null);
  const [loadError, setLoadError] = useState<AppError | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [tab, setTab] = useState<GlossaryTab>("all");
  const [search, setSearch] = useState("");
  const [shown, setShown] = useState(ROWS_STEP);
  const [edit, setEdit] = useState<TermEdit | null>(() => {
    const add = params.get("add");
    return add !== null ? newEdit("all", add) : null;
  });
  const fileInput = useRef<HTMLInputElement>(null);

  const direction = directions.find((d) => directionKey(d) === chosen) ?? directions[0];
  const { from, to } = direction;

  const reload = useCallback(() => {
    ipc.listGlossary({ scope: null, search: null, sourceLang: null, targetLang: null }).then(
      (list) => {
        setTerms(list);
        setLoadError(null);
      },
      (thrown) => setLoadError(toAppError(thrown)),
    );
  }, []);
  useEffect(reload, [reload]);
  useEffect(() => setShown(ROWS_STEP), [from, to, tab, search]);

  const directionTerms = inDirection(terms ?? [], direction);
  const filtered = inTab(directionTerms, tab).filter((t) => matchesSearch(t, search));
  const remaining = filtered.length - shown;

  const closeEdit = () => {
    setEdit(null);
    if (params.has("add")) setParams({}, { replace: true });
  };

  const save = async (e: TermEdit) => {
    try {
      const term = await ipc.upsertGlossaryTerm({
        id: e.id, source: e.source.trim(), target: e.mode === "keepOriginal" ? null : e.target.trim(),
        mode: e.mode, scope: e.scope, sourceLang: from, targetLang: to,
      });
      if (e.id === null) showToast(translate("glossary.addedTerm", { term: term.source }));
      closeEdit();
      reload();
    } catch (error) {
      reportError(error);
    }
  };

  const remove = (term: GlossaryTerm) => {
    ipc.deleteGlossaryTerm(term.id).then(() => {
      showToast(translate("glossary.deleted", { term: term.source }));
      reload();
    }, reportError);
  };

  const importFile = async (file: File | undefined) => {
    if (fileInput.current) fileInput.current.value = "";
    if (!file) return;
    try {
      const csv = await file.text();
      const result = await ipc.importGlossaryCsv({ csv, sourceLang: from, targetLang: to, scope: scopeOfTab(tab) });
      showToast(translateCount("glossary.imported", result.imported, { count: result.imported }));
      reload();
    } catch (error) {
      reportError(error);
    }
  };

  return (
    <div className="page history-page glossary-page">
      <header className="page-header">
        <div>
          <h1>{translate("glossary.title")}</h1>
          <p className="page-subtitle">{translate("glossary.subtitle")}</p>
        </div>
        <div className="header-actions">
          <button type="button" className="btn" onClick={() => fileInput.current?.click()}>
            <span aria-hidden="true">⤒ </span>
            {translate("glossary.import")}
          </button>
          <input
            ref={fileInput}
            type="file"
            accept=".csv,text/csv"
            className="visually-hidden"
            tabIndex={-1}
            aria-label={translate("glossary.import")}
            onChange={(e) => void importFile(e.target.files?.[0])}
          />
          <button type="button" className="btn primary" onClick={() => setEdit(newEdit(tab))}>
            <span aria-hidden="true">+ </span>
            {translate("glossary.add")}
          </button>
        </div>
      </header>

      <div className="glossary-toolbar">
        <div role="tablist" aria-label={translate("glossary.tabsLabel")} className="tabs">
          {GLOSSARY_TABS.map((t) => (
            <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => setTab(t)}>
              {translate(`glossary.tabs.${t}`)} <span className="tab-count">{inTab(directionTerms, t).length}</span>
            </button>
          ))}
        </div>
        <select aria-label={translate("glossary.languagePair")} value={directionKey(direction)} onChange={(e) => setChosen(e.target.value)}>
          {directions.map((d) => (
            <option key={directionKey(d)} value={directionKey(d)}>
              {formatLanguageDirection(d.from, d.to)}
            </option>
          ))}
        </select>
        <SearchField
          label={translate("glossary.searchLabel")}
          placeholder={translate("glossary.searchPlaceholder")}
          value={search}
          onChange={setSearch}
        />
      </div>

      {loadError && (
        <div className="callout error" role="alert">
          {errorText(loadError)}
        </div>
      )}

      <table className="glossary-table" aria-label={translate("glossary.listLabel")}>
        <thead>
          <tr>
            <th scope="col">{translate("glossary.columns.source")}</th>
            <th scope="col">{translate("glossary.columns.target")}</th>
            <th scope="col">{translate("glossary.columns.mode")}</th>
            <th scope="col">{translate("glossary.columns.scope")}</th>
            <th scope="col">{translate("glossary.columns.lastHit")}</th>
            <td />
          </tr>
        </thead>
        <tbody>
          {edit && edit.id === null && <EditRow edit={edit} onChange={setEdit} onSave={save} onCancel={closeEdit} />}
          {filtered.slice(0, shown).map((t) =>
            edit && edit.id === t.id ? (
              <EditRow key={t.id} edit={edit} onChange={setEdit} onSave={save} onCancel={closeEdit} />
            ) : (
              <TermRow key={t.id} term={t} onEdit={() => setEdit(editOf(t))} onDelete={() => remove(t)} />
            ),
          )}
          {terms && filtered.length === 0 && !edit && (
            <tr>
              <td colSpan={6} className="empty-note">
                {translate(directionTerms.length === 0 ? "glossary.empty" : "glossary.noResults")}
              </td>
            </tr>
          )}
        </tbody>
      </table>
      {remaining > 0 && (
        <button type="button" className="btn ghost show-more" onClick={() => setShown((n) => n + ROWS_STEP)}>
          {translate("common.showMore", { n: Math.min(ROWS_STEP, remaining) })}
        </button>
      )}
      <p className="footer-hint">
        <Icon name="info" size={14} />{" "}
        {translate("glossary.footerHint")}
      </p>
    </div>
  );
}

function TermRow({ term, onEdit, onDelete }: { term: GlossaryTerm; onEdit: () => void; onDelete: () => void }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  const menu = useRef<HTMLDivElement>(null);
  useDismiss(open, anchor, close, { capture: true });
  usePopupPlacement(open, anchor, menu, "end");
  const keep = term.mode === "keepOriginal";
  return (
    <tr className="term-row">
      <td title={term.source}>{term.source}</td>
      <td>{keep ? <span className="muted" title={translate("glossary.keepOriginal")}>{translate("glossary.keepOriginal")}</span> : term.target}</td>
      <td>
        <span className={`term-mode${keep ? " outlined" : ""}`}>{translate(`glossary.modes.${term.mode}`)}</span>
      </td>
      <td>{translate(`glossary.scopes.${term.scope}`)}</td>
      <td>{lastUsedText(term)}</td>
      <td>
        <div className="menu-anchor" ref={anchor}>
          <button
            type="button"
            className="icon-button"
            aria-haspopup="menu"
            aria-expanded={open}
            aria-label={translate("glossary.moreActions", { term: term.source })}
            onClick={() => setOpen((o) => !o)}
          >
            <span aria-hidden="true">⋯</span>
          </button>
          {open && (
            <div role="menu" className="popup-menu" ref={menu}>
              <button type="button" role="menuitem" onClick={() => (setOpen(false), onEdit())}>
                {translate("common.edit")}
              </button>
              <button type="button" role="menuitem" className="danger" onClick={() => (setOpen(false), onDelete())}>
                {translate("common.delete")}
              </button>
            </div>
          )}
        </div>
      </td>
    </tr>
  );
}

function EditRow({ edit, onChange, onSave, onCancel }: {
  edit: TermEdit;
  onChange: (e: TermEdit) => void;
  onSave: (e: TermEdit) => void;
  onCancel: () => void;
}) {
  const sourceRef = useRef<HTMLInputElement>(null);
  const targetRef = useRef<HTMLInputElement>(null);
  useEffect(() => sourceRef.current?.focus(), []);
  const keep = edit.mode === "keepOriginal";
  const trySave = () => {
    const blocked = invalidField(edit);
    if (blocked === "source") sourceRef.current?.focus();
    else if (blocked === "target") targetRef.current?.focus();
    else onSave(edit);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      trySave();
    } else if (e.key === "Escape") {
      e.preventDefault();
      onCancel();
    }
  };
  return (
    <tr className="edit-row" onKeyDown={onKeyDown}>
      <td>
        <input
          ref={sourceRef}
          aria-label={translate("glossary.columns.source")}
          placeholder={translate("glossary.sourcePlaceholder")}
          aria-invalid={!edit.source.trim()}
          value={edit.source}
          onChange={(e) => onChange({ ...edit, source: e.target.value })}
        />
      </td>
      <td>
        <input
          ref={targetRef}
          aria-label={translate("glossary.columns.target")}
          placeholder={translate(keep ? "glossary.keepOriginal" : "glossary.targetPlaceholder")}
          disabled={keep}
          value={keep ? "" : edit.target}
          onChange={(e) => onChange({ ...edit, target: e.target.value })}
        />
      </td>
      <td>
        <select
          aria-label={translate("glossary.columns.mode")}
          value={edit.mode}
          onChange={(e) => {
            const mode = e.target.value as GlossaryMode;
            onChange({ ...edit, mode, target: mode === "keepOriginal" ? "" : edit.target });
          }}
        >
          <option value="translate">{translate("glossary.modes.translate")}</option>
          <option value="keepOriginal">{translate("glossary.modes.keepOriginal")}</option>
        </select>
      </td>
      <td>
        <select aria-label={translate("glossary.columns.scope")} value={edit.scope} onChange={(e) => onChange({ ...edit, scope: e.target.value as GlossaryScope })}>
          <option value="team">{translate("glossary.scopes.team")}</option>
          <option value="personal">{translate("glossary.scopes.personal")}</option>
        </select>
      </td>
      <td colSpan={2} className="edit-actions">
        <button type="button" className="btn small" onClick={onCancel}>
          {translate("common.cancel")}
        </button>
        <button type="button" className="btn small primary" onClick={trySave}>
          {translate("common.save")}
        </button>
      </td>
    </tr>
  );
}
