import { render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { beforeEach, expect, it, vi } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import type { MeetingDetail, SummaryStatus } from "../../../ipc";
import { TranscriptPage } from "../transcript/TranscriptPage";
import { MeetingEndedPage } from "./MeetingEndedPage";

const status: SummaryStatus = { state: "skipped", error: null, synced: true, offline: false, otherAccount: false, uploading: false };
const ipc = vi.hoisted(() => ({ getMeeting: vi.fn() }));
vi.mock("../../../ipc", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../ipc")>()),
  getMeeting: ipc.getMeeting,
  refreshMeetingSummary: () => Promise.resolve(status),
  onMeetingUpdated: () => () => {},
  listMeetingSegments: () => new Promise(() => {}),
}));

const meeting = (durationMs: number, segmentCount: number): MeetingDetail => ({
  summary: {
    id: "m1", title: "Zoom meeting", appName: "Zoom", startedAtUnixMs: Date.now() - 60_000, durationMs,
    languages: { mine: "zh", theirs: "en" }, speakerCount: 1, headline: null, summaryState: "skipped", saved: true,
  },
  recap: null, glossaryHits: [], speakers: [{ key: "them-1", label: null, me: false }], segmentCount, aiSummary: null, summaryStatus: status,
});

function show(path: string) {
  return render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/meetings/:id" element={<TranscriptPage />} />
        <Route path="/meetings/:id/ended" element={<MeetingEndedPage mode="ended" />} />
      </Routes>
    </MemoryRouter>,
  );
}

beforeEach(() => setUiLanguage("en"));

it.each([
  [1, "1 line"],
  [2, "2 lines"],
])("the ended page counts %i subtitle line(s) with the language's plural rule", async (count, text) => {
  ipc.getMeeting.mockResolvedValue(meeting(5000, count));
  const { container } = show("/meetings/m1/ended");
  await screen.findByTestId("ended-duration");
  const figures = [...container.querySelectorAll(".ended-figures dd")].map((dd) => dd.textContent?.replace(/\s+/g, " ").trim());
  expect(figures).toContain(text);
});

it.each([
  [5000, "0 min 05 s"],
  [125_000, "2 min 05 s"],
  [3_725_000, "1 h 02 min"],
])("the transcript and the ended page give a %i ms meeting the same duration", async (ms, text) => {
  ipc.getMeeting.mockResolvedValue(meeting(ms, 3));
  const ended = show("/meetings/m1/ended");
  expect((await screen.findByTestId("ended-duration")).textContent?.replace(/\s+/g, " ").trim()).toBe(text);
  ended.unmount();
  const transcript = show("/meetings/m1");
  await screen.findByRole("heading", { name: "Zoom meeting" });
  expect(transcript.container.querySelector(".page-subtitle")?.textContent).toContain(` · ${text} · `);
});
