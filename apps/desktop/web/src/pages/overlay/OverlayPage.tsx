import { memo, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { NoticeStack, OverlayAlertCards } from "../../alerts/components";
import { translate } from "../../i18n/catalog";
import { formatSeconds, formatShortcut } from "../../i18n/format";
import { formatLanguagePair, speechNotices } from "../../i18n/languages";
import { setCurrentHeightKeepingBottom, windowHelpers } from "../../ipc/client";
import * as ipc from "../../ipc";
import type { Segment, SessionStatus } from "../../ipc";
import { channelSummary, endSession, setSubtitles, toggleListen, toggleSpeak, useElapsed } from "../../lib/channels";
import { useHoldToTalk } from "../../lib/holdToTalk";
import { segmentPieces } from "../../lib/pieces";
import { speakerLabel, speakerOrder } from "../../lib/speakers";
import { Switch } from "../../lib/Switch";
import { Kbd } from "../../lib/Template";
import { useDismiss } from "../../lib/useDismiss";
import { Icon } from "../../lib/icons";
import { PreviewStage } from "../../preview/PreviewStage";
import { displayTarget, editSettings, reportError, sessionStore, shownStatus, useAlerts, useSession, useSettings, useShortcutTaken, type SessionStoreState } from "../../stores";
import { autoHideControls, browserFrames, DEFAULT_HIDE_MS, FONT_PRESETS, frameBatcher, heightFollower, LAG_WARNING_MS, presetOf, type FontPreset } from "./overlayModel";

const DOT: Record<SessionStatus, string> = { idle: "idle", starting: "warning", live: "ok", paused: "warning", stopping: "idle", error: "error" };
const DEFAULT_PTT = "Alt+Space";

function OverlayStatusLine() {
  const state = useSession((s) => s.state);
  const lag = useSession((s) => s.metrics?.them.lagMs ?? null);
  const status = shownStatus(state);
  const elapsed = useElapsed(state?.startedAtUnixMs);
  return (
    <div className="overlay-status" data-testid="overlay-status">
      <span className={`dot ${DOT[status]}`} aria-hidden="true" />
      <span className="overlay-status-text">{translate(`status.${status}`)}</span>
      {elapsed && <span className="tabular">{elapsed}</span>}
      {state && <span className="overlay-pair">{formatLanguagePair(state.languages.mine, state.languages.theirs)}</span>}
      {lag !== null && (
        <span className={`overlay-lag${lag >= LAG_WARNING_MS ? " warning" : ""}`} data-testid="overlay-lag">
          {translate("session.latency")} <span className="tabular">{formatSeconds(lag)}</span>
        </span>
      )}
    </div>
  );
}

function ListenToggle() {
  const state = useSession((s) => s.state);
  const hint = speechNotices(state?.languages).listen;
  const on = state ? channelSummary(state).listen === "on" : false;
  return (
    <button type="button" className="pill" disabled={hint !== null} title={hint ?? undefined} aria-pressed={hint ? undefined : on} onClick={toggleListen}>
      <Icon name="headphones" size={14} /> {translate("channels.listen.label")}{" "}
      <span className="pill-value">{hint ? translate("home.chips.unavailable") : translate(on ? "overlay.on" : "overlay.off")}</span>
    </button>
  );
}

function SpeakToggle() {
  const state = useSession((s) => s.state);
  const ptt = useSettings((s) => s.settings?.hotkeys.pushToTalk) ?? DEFAULT_PTT;
  const taken = useShortcutTaken("pushToTalk");
  const hint = speechNotices(state?.languages).speak;
  const mode = state?.channels.speakMode ?? "off";
  const on = state ? channelSummary(state).speak === "on" : false;
  const hold = useHoldToTalk(
    mode === "pushToTalk" && state?.status === "live" && hint === null,
    (pressed) => void ipc.setPushToTalk(pressed).catch(reportError),
    toggleSpeak,
  );
  let value;
  if (hint) value = translate("home.chips.unavailable");
  else if (mode === "pushToTalk" && taken) value = translate("overlay.speakHoldButton");
  else if (mode === "pushToTalk") {
    const [before, after] = translate("overlay.speakHold", { key: "\u0000" }).split("\u0000");
    value = <>{before}<Kbd>{formatShortcut(ptt)}</Kbd>{after}</>;
  } else value = translate(`channels.speak.modes.${mode}`);
  return (
    <button type="button" className="pill" disabled={hint !== null} title={hint ?? (mode === "pushToTalk" && taken ? translate("channels.speak.toggleHoldTakenHint", { key: formatShortcut(ptt) }) : undefined)} aria-pressed={hint ? undefined : on} data-testid="overlay-speak" {...(hint ? {} : hold)}>
      <Icon name="mic" size={14} /> {translate("channels.speak.label")} <span className="pill-value">{value}</span>
    </button>
  );
}

function SubtitleSettings({ open, setOpen }: { open: boolean; setOpen: (open: boolean) => void }) {
  const settings = useSettings((s) => s.settings);
  const anchor = useRef<HTMLDivElement>(null);
  useDismiss(open, anchor, () => setOpen(false));
  const label = translate("overlay.subtitleSettings");
  const preset = settings ? presetOf(settings.overlay.fontScale) : null;
  const names: Record<FontPreset, string> = { S: "small", M: "medium", L: "large" };
  return (
    <div className="overlay-settings-anchor" data-no-drag="" ref={anchor}>
      <button type="button" className="ghost-text" aria-label={label} title={label} aria-haspopup="dialog" aria-expanded={open} onClick={() => setOpen(!open)}>
        {translate("overlay.fontButton")}
      </button>
      {open && (
        <div className="overlay-popover" role="dialog" aria-label={label}>
          {settings && (
            <>
              <div className="popover-row">
                <span id="overlay-size-label">{translate("overlay.fontSize")}</span>
                <div className="segmented" role="radiogroup" aria-labelledby="overlay-size-label">
                  {(Object.keys(FONT_PRESETS) as FontPreset[]).map((p) => (
                    <button
                      key={p}
                      type="button"
                      role="radio"
                      aria-checked={preset === p}
                      onClick={() => void editSettings((s) => ({ ...s, overlay: { ...s.overlay, fontScale: FONT_PRESETS[p] } }))}
                    >
                      {translate(`overlay.fontSizes.${names[p]}`)}
                    </button>
                  ))}
                </div>
              </div>
              <label className="popover-row">
                <span>{translate("overlay.hideWhenSharing")}</span>
                <Switch
                  checked={settings.overlay.hideWhileScreenSharing === true}
                  onChange={(on) => void editSettings((s) => ({ ...s, overlay: { ...s.overlay, hideWhileScreenSharing: on } }))}
                />
              </label>
            </>
          )}
        </div>
      )}
    </div>
  );
}

interface RowProps {
  segment: Segment;
  current: boolean;
  stable: Readonly<Record<string, number>>;
  name: string;
}

// A row draws again only when its own line, place, settled length or name changed.
const sameRow = (a: RowProps, b: RowProps) =>
  a.segment === b.segment && a.current === b.current && a.name === b.name && a.stable[a.segment.id] === b.stable[b.segment.id];

const OverlaySubtitleRow = memo(function OverlaySubtitleRow({ segment, current, stable, name }: RowProps) {
  const partial = segment.stability === "partial";
  const speaker = segment.stream === "me" && segment.spoken ? translate("overlay.speakerSpoken", { name }) : name;
  const source = segment.sourceText + (partial && segment.sourceText !== "" ? "…" : "");
  const target = displayTarget(segment);
  const showTarget = target !== "" || segment.sourceText === "";
  const showSource = segment.sourceText !== "" && (current || !showTarget);
  return (
    <div className={`overlay-line ${current ? "current" : "older"}`} data-stream={segment.stream} data-segment-id={segment.id} data-stability={segment.stability}>
      <span className="overlay-speaker" title={speaker}>{speaker}</span>
      <div className="overlay-text">
        {showTarget && (
          <p className="overlay-target">
            {segmentPieces(segment, stable).map((p) => (
              <span key={p.start} className={[p.termId ? "piece-term" : "", p.changing ? "piece-changing" : ""].join(" ").trim() || undefined} data-term-id={p.termId ?? undefined}>
                {p.text}
              </span>
            ))}
            {partial && <span className="typing-tail" aria-hidden="true">…</span>}
          </p>
        )}
        {showSource && <p className="overlay-source">{source}</p>}
      </div>
    </div>
  );
}, sameRow);

type Lines = Pick<SessionStoreState, "segments" | "stableLength">;

/**
 * The session's lines, drawn at most once a frame and seldom while the overlay is hidden;
 * a hidden overlay draws the current lines as soon as it is shown.
 */
function useFrameLines(): Lines {
  const [lines, setLines] = useState<Lines>(() => sessionStore.getState());
  useEffect(() => {
    const draw = () => {
      const { segments, stableLength } = sessionStore.getState();
      setLines((shown) => (shown.segments === segments && shown.stableLength === stableLength ? shown : { segments, stableLength }));
    };
    const batcher = frameBatcher(draw, browserFrames);
    const unsubscribe = sessionStore.subscribe((now, before) => {
      if (now.segments !== before.segments || now.stableLength !== before.stableLength) batcher.changed();
    });
    const onVisibility = () => flushSync(batcher.visibilityChanged);
    document.addEventListener("visibilitychange", onVisibility);
    // Lines that came between the first render and the subscription.
    batcher.changed();
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      unsubscribe();
      batcher.dispose();
    };
  }, []);
  return lines;
}

// Only an unnamed speaker with an id is numbered by the whole meeting's order of speakers.
const needsOrder = (s: Segment) => s.stream !== "me" && !s.speaker?.label && !!s.speaker?.id;

export function SubtitleRegion({ crowded }: { crowded: boolean }) {
  const state = useSession((s) => s.state);
  const { segments, stableLength: stable } = useFrameLines();
  const status = state?.status ?? "idle";
  let content;
  if (state && !state.channels.subtitles) {
    content = (
      <div className="overlay-placeholder">
        <span>{translate("overlay.subtitlesOff")}</span>
        <button type="button" className="pill" onClick={() => setSubtitles(true)}>{translate("overlay.showSubtitles")}</button>
      </div>
    );
  } else if (segments.length === 0) {
    content = <p className="overlay-placeholder">{translate(status === "live" ? "overlay.waiting" : status === "paused" ? "overlay.paused" : "overlay.idle")}</p>;
  } else {
    const shown = segments.slice(crowded ? -1 : -2);
    const me = translate("overlay.me");
    const order = shown.some(needsOrder) ? speakerOrder(segments) : [];
    content = (
      <>
        {shown.map((s, i) => (
          <OverlaySubtitleRow key={s.id} segment={s} current={i === shown.length - 1} stable={stable} name={speakerLabel(s, order, me)} />
        ))}
        {status === "paused" && <p className="overlay-paused-note">{translate("overlay.paused")}</p>}
      </>
    );
  }
  return (
    <div className="overlay-subtitles" role="region" aria-label={translate("overlay.region")} aria-live="polite">
      {content}
    </div>
  );
}

/** The floating subtitle bar over the meeting app: status, alerts, the newest lines and quick controls. */
export function OverlayPage() {
  const settings = useSettings((s) => s.settings);
  const crowded = useAlerts((s) => s.alerts.length + s.notices.length > 0);
  const [popover, setPopover] = useState(false);
  const [shown, setShown] = useState(true);
  const bar = useRef<HTMLElement>(null);
  const hider = useMemo(() => autoHideControls(setShown), []);
  const reviewPinned = useMemo(() => new URLSearchParams(window.location.search).get("controls") === "shown", []);
  const delay = settings?.overlay.autoHideControlsMs ?? DEFAULT_HIDE_MS;
  const pinned = popover || reviewPinned;
  const scale = settings?.overlay.fontScale ?? 1;

  useEffect(() => hider.configure(delay, pinned), [hider, delay, pinned]);
  useEffect(() => hider.dispose, [hider]);

  useEffect(() => {
    const el = bar.current;
    if (!el || !windowHelpers.isNative()) return;
    const follow = heightFollower(setCurrentHeightKeepingBottom, reportError);
    const observer = new ResizeObserver(() => follow(el.getBoundingClientRect().height));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const controlsShown = shown || pinned || delay <= 0;
  return (
    <PreviewStage kind="overlay">
      <section
        ref={bar}
        className={`overlay-bar${crowded ? " crowded" : ""}`}
        aria-label={translate("overlay.label")}
        data-controls={controlsShown ? "shown" : "hidden"}
        data-drag-region=""
        style={{ "--s": scale } as React.CSSProperties}
        onPointerEnter={hider.pointerEnter}
        onPointerMove={hider.pointerMove}
        onPointerLeave={hider.pointerLeave}
        onFocus={hider.focusIn}
        onBlur={hider.focusOut}
      >
        <div className="overlay-row overlay-top">
          <OverlayStatusLine />
          <span className="fill" />
          <SubtitleSettings open={popover} setOpen={setPopover} />
          <button type="button" className="ghost-text" onClick={() => ipc.showMainWindow(null).catch(reportError)}>
            {translate("overlay.backToMain")}
          </button>
          <button type="button" className="icon-button" aria-label={translate("overlay.close")} title={translate("overlay.close")} onClick={() => ipc.setOverlayVisible(false).catch(reportError)}>
            <Icon name="close" size={14} />
          </button>
        </div>
        {crowded && (
          <div className="overlay-alert-area" data-no-drag="">
            <OverlayAlertCards />
            <NoticeStack placement="inline" />
          </div>
        )}
        <SubtitleRegion crowded={crowded} />
        <div className="overlay-row overlay-bottom">
          <ListenToggle />
          <SpeakToggle />
          <span className="fill" />
          <button type="button" className="pill primary" onClick={endSession}>
            <span className="stop-glyph" aria-hidden="true" /> {translate("session.end")}
          </button>
        </div>
      </section>
    </PreviewStage>
  );
}
