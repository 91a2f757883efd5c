import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { translate } from "../../../i18n/catalog";
import { formatClock } from "../../../i18n/format";
import { formatLanguagePair } from "../../../i18n/languages";
import type { Segment, SessionStatus } from "../../../ipc";
import { segmentPieces } from "../../../lib/pieces";
import { speakerLabel, speakerOrder } from "../../../lib/speakers";
import { displayTarget, useSession, useSettings } from "../../../stores";
import { mergeStream, streamWindow, WINDOW_ITEMS, type StreamItem } from "./liveModel";
import { systemLineStore, type SystemLine } from "./systemLines";
import { useStore } from "zustand";

const FOLLOW_PX = 48;

const SegmentCard = memo(function SegmentCard({ segment, stable, label, spokenNote }: { segment: Segment; stable: number | undefined; label: string; spokenNote: string }) {
  const partial = segment.stability === "partial";
  const target = displayTarget(segment);
  const pieces = segmentPieces(segment, stable === undefined ? {} : { [segment.id]: stable });
  return (
    <li
      className={`live-card live-${segment.stream}${partial ? " current" : ""}`}
      data-id={segment.id}
      data-segment-id={segment.id}
      data-stability={segment.stability}
      data-polished={segment.polishedTarget !== null}
    >
      <div className="live-card-head">
        <span className="live-speaker">{label}</span>
        <span className="live-time">{formatClock(segment.startMs)}</span>
        {segment.stream === "me" && segment.spoken && <span className="live-spoken">· {spokenNote}</span>}
        {partial && (
          <span className="typing" role="img" aria-label={translate("session.speakingNow")}>
            <span /><span /><span />
          </span>
        )}
      </div>
      {target !== "" && (
        <p className="live-target">
          {pieces.map((p) => (
            <span key={p.start} className={[p.termId ? "piece-term" : "", p.changing ? "piece-changing" : ""].join(" ").trim() || undefined} data-term-id={p.termId ?? undefined}>
              {p.text}
            </span>
          ))}
        </p>
      )}
      <p className="live-source">
        {segment.sourceText}
        {partial && segment.sourceText !== "" ? "…" : ""}
      </p>
    </li>
  );
});

function systemText(line: SystemLine): string {
  const e = line.event;
  switch (e.kind) {
    case "paused":
      return translate("live.system.paused");
    case "resumed":
      return translate("live.system.resumed");
    case "listen":
      return translate(e.on ? "live.system.listenOn" : "live.system.listenOff");
    case "speakMode":
      return e.mode === "off" ? translate("live.system.speakOff") : translate("live.system.speakMode", { mode: translate(`channels.speak.modes.${e.mode}`) });
    case "languages":
      return translate("live.system.languages", { pair: formatLanguagePair(e.pair.mine, e.pair.theirs) });
  }
}

const SystemRow = memo(function SystemRow({ line }: { line: SystemLine }) {
  return (
    <li className="live-system" data-id={line.id}>
      <span className="live-time">{formatClock(line.atMs)}</span> {systemText(line)}
    </li>
  );
});

/** The live subtitle stream: follows the newest line, and keeps what the user reads still while scrolled up. */
export function LiveStream({ status, startedAt }: { status: SessionStatus; startedAt: number | null }) {
  const segments = useSession((s) => s.segments);
  const stableLength = useSession((s) => s.stableLength);
  const system = useStore(systemLineStore);
  const voiceOn = useSettings((s) => !!s.settings?.voiceCloneEnabled && s.settings.voiceCloneConsentUnixMs !== null);
  const lines = system.startedAt !== null && system.startedAt === startedAt ? system.lines : [];
  const items = useMemo(() => mergeStream(segments, lines), [segments, lines]);
  const order = useMemo(() => speakerOrder(segments), [segments]);
  const [following, setFollowing] = useState(true);
  const [anchor, setAnchor] = useState<string | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const marker = useRef<HTMLLIElement>(null);
  const keep = useRef<{ id: string; offset: number } | null>(null);
  // While a row is held after earlier items came in: where the hold put the scroll, and its end.
  const heldAt = useRef<number | null>(null);
  const release = useRef<(() => void) | null>(null);
  const shown = streamWindow(items, following ? null : anchor);
  const hasEarlier = shown.length > 0 && items.length > 0 && shown[0].id !== items[0].id;
  const meLabel = translate("live.me");
  const spokenNote = translate(voiceOn ? "session.spokenWithYourVoice" : "session.spokenStandardVoice");

  const toBottom = useCallback(() => {
    const el = scroller.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  useLayoutEffect(() => {
    if (following) toBottom();
  }, [following, shown, toBottom]);

  useLayoutEffect(() => {
    const el = scroller.current;
    const kept = keep.current;
    if (!el || !kept) return;
    keep.current = null;
    const hold = () => {
      const row = el.querySelector<HTMLElement>(`[data-id="${CSS.escape(kept.id)}"]`);
      if (row) el.scrollTop += row.offsetTop - el.scrollTop - kept.offset;
      heldAt.current = el.scrollTop;
    };
    hold();
    // The earlier cards are laid out in full now, but those out of view give up their layout over
    // the next frames (content-visibility), shrinking the rows above the noted one: it stays held
    // in place, before anything is painted, until the user scrolls.
    const list = el.querySelector(".live-items");
    if (!list) return;
    const observer = new ResizeObserver(hold);
    observer.observe(list);
    release.current = () => observer.disconnect();
    return () => {
      observer.disconnect();
      release.current = null;
    };
  }, [anchor]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const observer = new ResizeObserver(() => following && toBottom());
    observer.observe(el);
    return () => observer.disconnect();
  }, [following, toBottom]);

  useEffect(() => {
    const el = scroller.current;
    const top = marker.current;
    if (!el || !top || following) return;
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      const rows = [...el.querySelectorAll<HTMLElement>("[data-id]")];
      const first = rows.find((r) => r.offsetTop + r.offsetHeight > el.scrollTop) ?? rows[0];
      if (!first) return;
      keep.current = { id: first.dataset.id!, offset: first.offsetTop - el.scrollTop };
      const at = items.findIndex((i) => i.id === shown[0]?.id);
      setAnchor(items[Math.max(0, at - WINDOW_ITEMS)].id);
    }, { root: el });
    observer.observe(top);
    return () => observer.disconnect();
  }, [following, items, shown]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    if (release.current && el.scrollTop !== heldAt.current) {
      release.current();
      release.current = null;
    }
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_PX;
    if (near === following) return;
    if (!near) setAnchor(shown[0]?.id ?? null);
    setFollowing(near);
  };

  // One label per speaker per render, not one catalogue lookup per card.
  const labels = new Map<string, string>();
  const labelOf = (segment: Segment) => {
    const key = segment.stream === "me" ? "\u0000me" : (segment.speaker?.id ?? "") + "\u0000" + (segment.speaker?.label ?? "");
    let label = labels.get(key);
    if (label === undefined) labels.set(key, (label = speakerLabel(segment, order, meLabel)));
    return label;
  };
  const renderItem = (item: StreamItem) =>
    item.kind === "system" ? (
      <SystemRow key={item.id} line={item.line} />
    ) : (
      <SegmentCard
        key={item.id}
        segment={item.segment}
        stable={stableLength[item.id]}
        label={labelOf(item.segment)}
        spokenNote={spokenNote}
      />
    );

  return (
    <div className="live-stream-wrap">
      <div className="live-stream" ref={scroller} onScroll={onScroll} role="log" aria-label={translate("live.stream.label")} tabIndex={0}>
        {items.length === 0 ? (
          <p className="live-placeholder">{translate(status === "starting" ? "live.stream.connecting" : "live.stream.waiting")}</p>
        ) : (
          <ol className="live-items">
            {!following && hasEarlier && <li className="live-marker" ref={marker} aria-hidden="true" />}
            {shown.map(renderItem)}
          </ol>
        )}
      </div>
      {!following && (
        <button
          type="button"
          className="btn jump-latest"
          onClick={() => {
            setAnchor(null);
            setFollowing(true);
          }}
        >
          {translate("live.jumpToLatest")}
        </button>
      )}
    </div>
  );
}
