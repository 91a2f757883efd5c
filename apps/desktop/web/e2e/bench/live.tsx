// Times how long the live page takes to show one segment event with a full store; built only by the browser benchmark.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router";
import { installRuntime } from "../../src/ipc/client";
import type { Segment, Settings } from "../../src/ipc";
import { applySegment, MAX_SEGMENTS, sessionStore, settingsStore } from "../../src/stores";
import { LivePage } from "../../src/pages/main/live/LivePage";
import { liveSession, quietRuntime } from "../fixtures/liveSession";

const SOURCE = "the launch plan moved by two weeks because of the supplier audit and the unit price stays".split(" ");
const TARGET = "发布计划因供应商审核推迟了两周，单价保持不变，我们下周再确认细节";

function segment(n: number, step: number, final: boolean): Segment {
  return {
    id: `seg-${n}`, stream: n % 3 === 0 ? "me" : "them", speaker: { id: `spk-${n % 4}`, label: null },
    sourceLang: "en", targetLang: "zh", sourceText: SOURCE.slice(0, 4 + step * 3).join(" "),
    targetText: TARGET.slice(0, 6 + step * 6), polishedTarget: null,
    stability: final ? "final" : "partial", startMs: n * 900, endMs: final ? n * 900 + 800 : null,
    glossaryHits: final ? [{ termId: "t1", start: 0, end: 4 }] : [], spoken: false,
  };
}

export async function runLiveBench(events: number): Promise<number[]> {
  installRuntime(quietRuntime("bench"));
  const state = liveSession(false);
  settingsStore.setState({ settings: { overlayPolicy: "auto", hotkeys: {}, defaultChannels: state.channels, voiceCloneEnabled: false } as unknown as Settings });
  sessionStore.setState({ ready: true, state });
  for (let n = 0; n < MAX_SEGMENTS; n++) applySegment(segment(n, 3, true));

  const host = document.createElement("div");
  host.className = "bench-host";
  Object.assign(host.style, { position: "fixed", inset: "0", zIndex: "1000", background: "#fff", display: "flex" });
  document.body.append(host);
  const router = createMemoryRouter([{ path: "/live", element: <LivePage /> }], { initialEntries: ["/live"] });
  flushSync(() => createRoot(host).render(<RouterProvider router={router} />));
  await new Promise((r) => setTimeout(r, 50));

  const times: number[] = [];
  const WARM_UP = 40;
  for (let i = -WARM_UP; i < events; i++) {
    const step = (i + WARM_UP) % 4;
    const seg = segment(MAX_SEGMENTS + Math.floor((i + WARM_UP) / 4), step, step === 3);
    const t0 = performance.now();
    flushSync(() => applySegment(seg));
    // Reading the layout makes the browser do it now, so it is part of the figure.
    void host.querySelector(".live-stream")?.scrollHeight;
    if (i >= 0) times.push(performance.now() - t0);
  }
  if (host.querySelectorAll(".live-card").length > 200) throw new Error("the stream drew more than its window");
  return times;
}
