// Times the session store merging segment events, in the browser that runs it.
import type { Segment } from "../../src/ipc";
import { applySegment, MAX_SEGMENTS, sessionStore } from "../../src/stores/session";

function segment(n: number, step: number, final: boolean): Segment {
  const words = "the launch plan moved by two weeks because of the supplier audit".split(" ");
  return {
    id: `seg-${n}`, stream: n % 3 === 0 ? "me" : "them", speaker: { id: `spk-${n % 4}`, label: null },
    sourceLang: "en", targetLang: "zh", sourceText: words.slice(0, step + 2).join(" "),
    targetText: "发布计划因供应商审核推迟了两周".slice(0, step * 3 + 2), polishedTarget: null,
    stability: final ? "final" : "partial", startMs: n * 900, endMs: final ? n * 900 + 800 : null,
    glossaryHits: [], spoken: false,
  };
}

export function runSegmentBench(events: number): number[] {
  // A full list first, so that every event meets the cap.
  for (let n = 0; n < MAX_SEGMENTS; n++) applySegment(segment(n, 4, true));
  const times: number[] = [];
  for (let i = 0; i < events; i++) {
    const n = MAX_SEGMENTS + Math.floor(i / 4);
    const step = i % 4;
    const seg = segment(n, step, step === 3);
    const t0 = performance.now();
    applySegment(seg);
    times.push(performance.now() - t0);
  }
  if (sessionStore.getState().segments.length !== MAX_SEGMENTS) throw new Error("cap not kept");
  return times;
}
(window as unknown as { runSegmentBench: typeof runSegmentBench }).runSegmentBench = runSegmentBench;
