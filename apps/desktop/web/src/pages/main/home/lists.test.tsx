import { render } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { beforeEach, describe, expect, it } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import type { MeetingSummary } from "../../../ipc";
import { MeetingRow } from "../meetings/MeetingsPage";
import { RecentMeetings } from "./lists";

const meeting = (saved: boolean): MeetingSummary => ({
  id: "m1", title: "Zoom meeting", appName: "Zoom", startedAtUnixMs: Date.UTC(2026, 11, 18, 9), durationMs: 45_000,
  languages: { mine: "zh", theirs: "en" }, speakerCount: 2, headline: null, summaryState: "none", saved,
});

beforeEach(() => setUiLanguage("en"));

// A meeting whose lines wait for the disk is listed, and says so where its length would be.
describe.each([
  ["Home", (m: MeetingSummary) => <RecentMeetings meetings={[m]} />],
  ["Meetings", (m: MeetingSummary) => <MeetingRow meeting={m} />],
])("a held meeting on %s", (_where, row) => {
  it.each([
    [false, true],
    [true, false],
  ])("saved %s shows the mark %s", (saved, marked) => {
    const view = render(<MemoryRouter>{row(meeting(saved))}</MemoryRouter>);
    expect(view.container.textContent?.includes("Not saved yet")).toBe(marked);
    expect(view.container.textContent?.includes("Zoom meeting")).toBe(true);
  });
});
