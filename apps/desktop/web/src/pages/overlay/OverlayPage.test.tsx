import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { setUiLanguage } from "../../i18n/catalog";
import type { Segment } from "../../ipc";
import { applySegment, sessionStore } from "../../stores";
import { SubtitleRegion } from "./OverlayPage";

const line = (n: number, targetText: string, stability: Segment["stability"]): Segment => ({
  id: `l${n}`, stream: "them", speaker: { id: "spk-b", label: null }, sourceLang: "en", targetLang: "de", sourceText: `source ${n}`,
  targetText, polishedTarget: null, stability, startMs: n * 1000, endMs: null, glossaryHits: [], spoken: false,
});

function setHidden(hidden: boolean) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (hidden ? "hidden" : "visible") });
}

beforeEach(() => {
  setUiLanguage("en");
  sessionStore.setState({ state: null, segments: [], stableLength: {} });
  applySegment({ ...line(0, "first", "final"), speaker: { id: "spk-a", label: null } });
});
afterEach(() => {
  Reflect.deleteProperty(document, "visibilityState");
});

it("a hidden overlay holds its drawing and shows the newest lines, numbered by speaker, the moment it is shown", () => {
  setHidden(true);
  const view = render(<SubtitleRegion crowded={false} />);
  const texts = () => [...view.container.querySelectorAll(".overlay-line")].map((l) => l.textContent);
  expect(texts()).toEqual(["Speaker 1firstsource 0"]);

  act(() => {
    for (let n = 1; n <= 3; n++) {
      applySegment(line(n, "wor", "partial"));
      applySegment(line(n, `words ${n}`, "final"));
    }
    applySegment(line(4, "nex", "partial"));
  });
  expect(texts()).toEqual(["Speaker 1firstsource 0"]);

  setHidden(false);
  document.dispatchEvent(new Event("visibilitychange"));
  expect(texts()).toEqual(["Speaker 2words 3", "Speaker 2nex…source 4…"]);
  expect(view.container.querySelector(".overlay-line.current")?.getAttribute("data-segment-id")).toBe("l4");
});
