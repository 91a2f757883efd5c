import { beforeEach, describe, expect, it } from "vitest";
import type { Segment, SessionSnapshot } from "../../../ipc";
import { mergeStream, speakerCount, streamWindow, termHitCounts, WINDOW_ITEMS } from "./liveModel";
import { recordSnapshot, systemLineStore } from "./systemLines";

const seg = (id: string, startMs: number, over: Partial<Segment> = {}): Segment => ({
  id, stream: "them", speaker: null, sourceLang: "en", targetLang: "zh", sourceText: "s", targetText: "target text", polishedTarget: null,
  stability: "final", startMs, endMs: null, glossaryHits: [], spoken: false, ...over,
});
const snap = (over: Partial<SessionSnapshot> = {}): SessionSnapshot =>
  ({
    status: "live", meeting: null, languages: { mine: "zh", theirs: "en" },
    channels: { subtitles: true, listen: true, speakMode: "continuous", pushToTalkPressed: false, originalVolumePercent: 20, micMuted: false },
    them: { kind: "them", status: "streaming", provider: null, lastError: null }, me: { kind: "me", status: "streaming", provider: null, lastError: null },
    overlayVisible: false, saveTranscript: true, startedAtUnixMs: 1000, lastError: null, ...over,
  }) as SessionSnapshot;

describe("live stream items", () => {
  it("places system lines before the first segment starting at or after them, and last when later", () => {
    const lines = [{ id: "sys-b", atMs: 9000, event: { kind: "paused" as const } }, { id: "sys-a", atMs: 2000, event: { kind: "resumed" as const } }];
    expect(mergeStream([seg("a", 1000), seg("b", 2000), seg("c", 3000)], lines).map((i) => i.id)).toEqual(["a", "sys-a", "b", "c", "sys-b"]);
  });

  it("slides the last items without an anchor and holds from the anchor, falling back to the start when it is gone", () => {
    const items = mergeStream(Array.from({ length: 400 }, (_, i) => seg(`s${i}`, i)), []);
    expect(streamWindow(items, null)).toHaveLength(WINDOW_ITEMS);
    expect(streamWindow(items, null)[0].id).toBe("s250");
    expect(streamWindow(items, "s100")[0].id).toBe("s100");
    expect(streamWindow(items, "gone")).toHaveLength(400);
  });

  it("counts speakers and glossary hits the way the header and notes show them", () => {
    const segments = [
      seg("1", 0, { speaker: { id: "a", label: null }, glossaryHits: [{ termId: "t2", start: 0, end: 3 }] }),
      seg("2", 1, { speaker: null, glossaryHits: [{ termId: "t1", start: 0, end: 3 }, { termId: "t1", start: 4, end: 8 }, { termId: "t3", start: 5, end: 99 }] }),
      seg("3", 2, { stream: "me" }),
    ];
    expect(speakerCount(segments)).toBe(2);
    expect(speakerCount([seg("x", 0)])).toBe(1);
    expect(termHitCounts(segments)).toEqual([{ termId: "t1", count: 2 }, { termId: "t2", count: 1 }]);
  });
});

describe("system lines", () => {
  beforeEach(() => systemLineStore.setState({ startedAt: null, lines: [] }));

  it("records the user's changes with the time since the start and clears them for a new session", () => {
    const first = snap();
    recordSnapshot(null, first, 5000);
    recordSnapshot(first, snap({ channels: { ...first.channels, listen: false } }), 6000);
    recordSnapshot(first, snap({ status: "paused" }), 7000);
    expect(systemLineStore.getState().lines.map((l) => [l.atMs, l.event])).toEqual([
      [5000, { kind: "listen", on: false }],
      [6000, { kind: "paused" }],
    ]);
    const next = snap({ startedAtUnixMs: 90_000 });
    recordSnapshot(first, next, 91_000);
    expect(systemLineStore.getState()).toMatchObject({ startedAt: 90_000, lines: [] });
  });

  it("derives nothing from a snapshot of another session", () => {
    const starting = snap({ status: "starting", startedAtUnixMs: null, channels: { ...snap().channels, speakMode: "off" } });
    recordSnapshot(starting, snap(), 2000);
    expect(systemLineStore.getState().lines).toEqual([]);
  });
});
