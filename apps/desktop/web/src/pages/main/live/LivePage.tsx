import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Link, useNavigate } from "react-router";
import { translate, translateCount } from "../../../i18n/catalog";
import { formatSeconds, formatShortcut } from "../../../i18n/format";
import { formatLanguagePair, languageName } from "../../../i18n/languages";
import * as ipc from "../../../ipc";
import type { AppError, GlossaryTerm, SessionSnapshot } from "../../../ipc";
import { toAppError } from "../../../ipc/client";
import { useElapsed } from "../../../lib/channels";
import { shownStatus } from "../../../stores/session";
import { LanguageSelect } from "../../../lib/LanguagePicker";
import { meetingTitle } from "../../../lib/meetingApps";
import { usePopupPlacement } from "../../../lib/popupPlacement";
import { useDismiss } from "../../../lib/useDismiss";
import { Kbd } from "../../../lib/Template";
import { togglePause } from "../../../lib/channels";
import { editSettings, errorText, isSessionActive, reportError, useSession, useSettings } from "../../../stores";
import { Icon } from "../../../lib/icons";
import { Menu } from "../shell/Menu";
import { ControlsBar } from "./Controls";
import { speakerCount, termHitCounts } from "./liveModel";
import { LiveStream } from "./Stream";

type WidthForm = "narrow" | "medium" | "wide";
const formOf = (width: number): WidthForm => (width < 560 ? "narrow" : width < 800 ? "medium" : "wide");
const DOT: Record<SessionSnapshot["status"], string> = { idle: "idle", stopping: "idle", starting: "warning", paused: "warning", live: "ok", error: "error" };

function EmptyState() {
  const settings = useSettings((s) => s.settings);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<AppError | null>(null);
  const start = async () => {
    if (!settings) return;
    setError(null);
    setStarting(true);
    try {
      await ipc.startSession({ meetingBundleId: null, languages: settings.languages, channels: settings.defaultChannels, saveTranscript: settings.saveTranscripts });
    } catch (e) {
      setError(toAppError(e));
    } finally {
      setStarting(false);
    }
  };
  return (
    <div className="live-empty">
      <h1>{translate("live.empty.title")}</h1>
      <p className="muted">{translate("live.empty.body")}</p>
      <div className="live-empty-actions">
        <button type="button" className="btn primary large" disabled={starting || !settings} onClick={() => void start()}>
          {translate("session.start")} <Kbd>{formatShortcut(settings?.hotkeys.toggleSession ?? "Alt+Super+T")}</Kbd>
        </button>
        <Link to="/" className="btn ghost">{translate("live.empty.home")}</Link>
      </div>
      {error && <div className="callout tone-error" role="alert">{errorText(error)}</div>}
    </div>
  );
}

function LanguageButton({ state }: { state: SessionSnapshot }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  const pair = state.languages;
  useDismiss(open, anchor, () => setOpen(false));
  usePopupPlacement(open, anchor, popover);
  const send = (next: { mine: string; theirs: string }) => ipc.setLanguages(next).catch(reportError);
  return (
    <div className="popover-anchor" ref={anchor}>
      <button
        type="button"
        className="link-button language-button"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span className="sr-only">{translate("live.language.button", { mine: languageName(pair.mine), theirs: languageName(pair.theirs) })}</span>
        <span aria-hidden="true">{formatLanguagePair(pair.mine, pair.theirs)}</span> <Icon name="chevron" size={12} />
      </button>
      {open && (
        <div className="popover language-popover" role="dialog" aria-label={translate("live.language.title")} ref={popover}>
          <h2>{translate("live.language.title")}</h2>
          <div className="language-popover-row">
            <LanguageSelect label={translate("live.language.mine")} value={pair.mine} onPick={(mine) => void send({ ...pair, mine })} />
            <button type="button" className="icon-button" aria-label={translate("live.language.swap")} title={translate("live.language.swap")} onClick={() => void send({ mine: pair.theirs, theirs: pair.mine })}>
              <Icon name="swap" />
            </button>
            <LanguageSelect label={translate("live.language.theirs")} value={pair.theirs} onPick={(theirs) => void send({ ...pair, theirs })} align="end" />
          </div>
        </div>
      )}
    </div>
  );
}

const Header = memo(function Header({ state, form }: { state: SessionSnapshot; form: WidthForm }) {
  const navigate = useNavigate();
  const segments = useSession((s) => s.segments);
  const lag = useSession((s) => s.metrics?.them.lagMs ?? null);
  const policy = useSettings((s) => s.settings?.overlayPolicy ?? "auto");
  const elapsed = useElapsed(state.startedAtUnixMs);
  const speakers = useMemo(() => speakerCount(segments), [segments]);
  const title = state.meeting ? meetingTitle(state.meeting) : translate("live.untitledMeeting");
  const canPause = state.status === "live" || state.status === "paused";
  const chip = (
    <span className="status-chip" data-testid="live-status">
      <span className={`dot ${DOT[shownStatus(state)]}`} aria-hidden="true" /> {translate(`status.${shownStatus(state)}`)}
      {elapsed && <span className="tabular"> {elapsed}</span>}
    </span>
  );
  const latency = lag !== null && <span className="latency">{translate("session.latency")} {formatSeconds(lag)}</span>;
  const more = (
    <Menu
      label={translate("live.more")}
      align="end"
      entries={[
        { kind: "item", key: "pause", label: translate(state.status === "paused" ? "live.resume" : "live.pause"), disabled: !canPause, onSelect: togglePause },
        ...(policy !== "never" && !state.overlayVisible
          ? [{ kind: "item" as const, key: "pop", label: translate("live.popOut"), onSelect: () => void ipc.setOverlayVisible(true).catch(reportError) }]
          : []),
        { kind: "item", key: "settings", label: translate("live.settings"), onSelect: () => navigate("/settings") },
      ]}
      trigger={(p) => (
        <button type="button" className="icon-button" aria-label={translate("live.more")} title={translate("live.more")} data-testid="live-more" {...p}>
          <Icon name="more" />
        </button>
      )}
    />
  );
  if (form === "narrow") {
    return (
      <header className="live-header narrow">
        <div className="live-header-row" data-drag-region="">
          <h1 className="live-title" title={title}>{title}</h1>
          {chip}
          <span className="fill" />
          {more}
        </div>
        <div className="live-header-row">
          <LanguageButton state={state} />
          {latency}
        </div>
      </header>
    );
  }
  return (
    <header className="live-header" data-drag-region="">
      <div className="live-header-main">
        <h1 className="live-title" title={title}>{title}</h1>
        <div className="live-meta">
          {chip}
          <span className="sep" aria-hidden="true">·</span>
          <LanguageButton state={state} />
          {speakers > 0 && (
            <>
              <span className="sep" aria-hidden="true">·</span>
              <span>{translateCount("live.speakers", speakers, { n: speakers })}</span>
            </>
          )}
          {latency && (
            <>
              <span className="sep" aria-hidden="true">·</span>
              {latency}
            </>
          )}
        </div>
      </div>
      {more}
    </header>
  );
});

/** The glossary terms that came up in this session, fetched again once for each unknown term. */
function useTermHits() {
  const segments = useSession((s) => s.segments);
  const [terms, setTerms] = useState<GlossaryTerm[]>([]);
  const refetched = useRef(new Set<string>());
  const fetchTerms = useRef(() => {
    ipc.listGlossary({ scope: null, search: null, sourceLang: null, targetLang: null }).then(setTerms, () => {
      console.warn("[live-session] glossary unavailable for term hits");
      setTerms([]);
    });
  });
  useEffect(() => fetchTerms.current(), []);
  const counts = useMemo(() => termHitCounts(segments), [segments]);
  const known = useMemo(() => new Map(terms.map((t) => [t.id, t])), [terms]);
  useEffect(() => {
    const unknown = counts.filter((c) => !known.has(c.termId) && !refetched.current.has(c.termId));
    if (unknown.length === 0) return;
    for (const c of unknown) refetched.current.add(c.termId);
    fetchTerms.current();
  }, [counts, known]);
  return counts.flatMap(({ termId, count }) => {
    const term = known.get(termId);
    return term ? [{ termId, count, label: term.target ? `${term.source} → ${term.target}` : term.source }] : [];
  });
}

type Hit = ReturnType<typeof useTermHits>[number];

const PointsSection = () => (
  <section className="notes-section" aria-labelledby="live-points">
    <h2 id="live-points">{translate("live.notes.points")}</h2>
    <p className="muted">{translate("live.notes.pointsPending")}</p>
  </section>
);

const TermsSection = ({ hits }: { hits: Hit[] }) => (
  <section className="notes-section" aria-labelledby="live-terms">
    <h2 id="live-terms">{translate("live.notes.terms")}</h2>
    {hits.length === 0 ? (
      <p className="muted">{translate("live.notes.termsEmpty")}</p>
    ) : (
      <ul className="term-hits">
        {hits.map((h) => (
          <li key={h.termId}>
            <span>{h.label}</span>
            <span className="count-badge" title={translateCount("live.notes.termCount", h.count, { n: h.count })}>{h.count}</span>
          </li>
        ))}
      </ul>
    )}
  </section>
);

function Tabs({ state, hits }: { state: SessionSnapshot; hits: Hit[] }) {
  const [tab, setTab] = useState<"subtitles" | "points" | "terms">("subtitles");
  const tabs = ["subtitles", "points", "terms"] as const;
  return (
    <div className="live-tabs">
      <div role="tablist" aria-label={translate("live.tabs.label")} className="tablist">
        {tabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            id={`live-tab-${t}`}
            aria-selected={tab === t}
            aria-controls={`live-panel-${t}`}
            tabIndex={tab === t ? 0 : -1}
            onClick={() => setTab(t)}
            onKeyDown={(e) => {
              if (e.key !== "ArrowRight" && e.key !== "ArrowLeft") return;
              const next = tabs[(tabs.indexOf(t) + (e.key === "ArrowRight" ? 1 : 2)) % 3];
              setTab(next);
              document.getElementById(`live-tab-${next}`)?.focus();
            }}
          >
            {translate(`live.tabs.${t}`)}
            {t === "terms" && hits.length > 0 && <span className="count-badge">{hits.length}</span>}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`live-panel-${tab}`} aria-labelledby={`live-tab-${tab}`} className="tabpanel">
        {tab === "subtitles" && <LiveStream status={state.status} startedAt={state.startedAtUnixMs} />}
        {tab === "points" && <PointsSection />}
        {tab === "terms" && <TermsSection hits={hits} />}
      </div>
    </div>
  );
}

/** Asks once per visit before a cloned voice speaks for the user. */
function VoiceConsent({ state }: { state: SessionSnapshot | null }) {
  const settings = useSettings((s) => s.settings);
  const [answered, setAnswered] = useState(false);
  const [agreed, setAgreed] = useState(false);
  const mode = state && state.status !== "idle" ? state.channels.speakMode : settings?.defaultChannels.speakMode;
  if (answered || !settings || !settings.voiceCloneEnabled || settings.voiceCloneConsentUnixMs !== null || mode === "off") return null;
  const answer = (enable: boolean) => {
    setAnswered(true);
    void editSettings((s) => ({ ...s, voiceCloneEnabled: enable, voiceCloneConsentUnixMs: enable ? Date.now() : s.voiceCloneConsentUnixMs }));
  };
  return (
    <div className="alert-scrim">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="voice-title" onKeyDown={(e) => e.key === "Escape" && answer(false)}>
        <h2 id="voice-title">{translate("settings.speak.voice.dialogTitle")}</h2>
        <p>{translate("settings.speak.voice.dialogBody")}</p>
        <label className="check-row">
          <input type="checkbox" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} /> {translate("settings.speak.voice.consent")}
        </label>
        <div className="dialog-actions">
          <button type="button" className="btn" onClick={() => answer(false)}>{translate("settings.speak.voice.useStandard")}</button>
          <button type="button" className="btn primary" disabled={!agreed} onClick={() => answer(true)}>{translate("settings.speak.voice.agreeAndEnable")}</button>
        </div>
      </div>
    </div>
  );
}

/** The running session's subtitles, notes and controls; an empty state without one. */
export function LivePage() {
  const ready = useSession((s) => s.ready);
  const state = useSession((s) => s.state);
  const page = useRef<HTMLElement>(null);
  const [form, setForm] = useState<WidthForm>("wide");
  // Measured before the first paint, so the page never shows (and drops) the wide form's header
  // for a moment in a narrow window.
  useLayoutEffect(() => {
    const el = page.current;
    if (!el) return;
    setForm(formOf(el.clientWidth));
    const observer = new ResizeObserver(([entry]) => setForm(formOf(entry.contentRect.width)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ready]);
  const hits = useTermHits();
  if (!ready) return <main className="page live-page" ref={page} />;
  const showLive = state && (isSessionActive(state) || state.status === "stopping");
  return (
    <main className={`page live-page form-${form}`} ref={page}>
      {!showLive ? (
        <EmptyState />
      ) : (
        <>
          <Header state={state} form={form} />
          {form === "wide" ? (
            <div className="live-body">
              <LiveStream status={state.status} startedAt={state.startedAtUnixMs} />
              <aside className="live-notes" aria-label={translate("live.notes.label")}>
                <PointsSection />
                <TermsSection hits={hits} />
              </aside>
            </div>
          ) : (
            <Tabs state={state} hits={hits} />
          )}
          <ControlsBar state={state} wide={form === "wide"} />
        </>
      )}
      <VoiceConsent state={state} />
    </main>
  );
}
