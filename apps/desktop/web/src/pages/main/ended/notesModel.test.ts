import { describe, expect, it } from "vitest";
import type { AiSummary, MeetingDetail, SummaryStatus } from "../../../ipc";
import { durationParts } from "../../../i18n/format";
import { notesMarkdown, notesView } from "./notesModel";

const status = (over: Partial<SummaryStatus> = {}): SummaryStatus => ({ state: "ready", error: null, synced: true, offline: false, otherAccount: false, uploading: false, ...over });
const ai: AiSummary = {
  title: "T", overview: ["We agreed on the plan."],
  decisions: [{ text: "Ship in May", status: "agreed", line: null }, { text: "Budget", status: "open", line: { seq: 3, startMs: 5000 } }],
  actionItems: [{ task: "Send report", owner: { key: "me", me: true, name: null }, due: "2026-05-02", line: null, recapIndex: 0, done: true }],
  questions: [{ text: "Who signs?", askedBy: null, line: null }],
  chapters: [{ title: "Plan", points: ["Dates"], line: null }],
};
const detail = (over: Partial<MeetingDetail> = {}): MeetingDetail => ({
  summary: { id: "m1", title: "Sync", appName: "Zoom", startedAtUnixMs: 0, durationMs: 0, languages: { mine: "zh", theirs: "en" }, speakerCount: 2, headline: null, summaryState: "ready", saved: true },
  recap: null, glossaryHits: [], speakers: [], segmentCount: 0, aiSummary: null, summaryStatus: status(), ...over,
});

describe("notes view", () => {
  it("shows a signed-out meeting's recap as notes without offering a request", () => {
    const view = notesView(detail({ summaryStatus: status({ synced: false }), recap: { bullets: ["b"], actionItems: [{ text: "t", owner: "Anna", due: null, done: false }] } }), null, null);
    expect(view).toMatchObject({ kind: "ready", fromServer: false, canRequest: false });
    expect(view.notes?.actionItems[0]).toMatchObject({ task: "t", owner: { name: "Anna" }, recapIndex: 0 });
    expect(notesView(detail({ summaryStatus: status({ synced: false }) }), null, null).kind).toBe("notSynced");
  });

  it("shows another account's server notes but only server notes count as copyable", () => {
    const view = notesView(detail({ aiSummary: ai, summaryStatus: status({ otherAccount: true }) }), null, null);
    expect(view).toMatchObject({ kind: "ready", fromServer: true, canRequest: false });
  });

  it.each([
    [status({ state: "pending" }), status({ state: "running" }), "generating", true],
    [status({ state: "pending" }), status({ state: "pending", uploading: true }), "uploading", true],
    [status({ state: "running" }), status({ state: "running", offline: true }), "offline", false],
    [status({ state: "failed" }), null, "failed", false],
    [status({ state: "skipped" }), null, "skipped", false],
    [status({ state: "none" }), null, "none", false],
  ])("%o refreshed as %o is %s", (own, refreshed, kind, poll) => {
    const view = notesView(detail({ summaryStatus: own }), refreshed, null);
    expect(view.kind).toBe(kind);
    expect(view.poll).toBe(poll);
  });

  it("lets a failed or skipped meeting be requested only while reachable", () => {
    expect(notesView(detail({ summaryStatus: status({ state: "failed" }) }), null, null).canRequest).toBe(true);
    expect(notesView(detail({ summaryStatus: status({ state: "failed" }) }), status({ state: "failed", offline: true }), null).kind).toBe("offline");
  });
});

describe("duration figure", () => {
  it.each([
    [3_725_000, [1, "h", "02", "min"]],
    [65_400, [1, "min", "05", "s"]],
    [-5, [0, "min", "00", "s"]],
  ])("%i ms", (ms, parts) => expect(durationParts(ms)).toEqual(parts));
});

describe("notes as Markdown", () => {
  it("writes the sections with statuses, owners, ticks and topics", () => {
    const text = notesMarkdown("Sync", ai, {
      decisions: "Decisions", todos: "To-dos", questions: "Open questions", topics: "Topics",
      status: (s) => ({ agreed: "Agreed", open: "Open", disagreed: "Disagreed" })[s], owner: (o) => (o.me ? "You" : (o.name ?? "Other side")),
    });
    expect(text).toBe(
      ["# Sync", "", "We agreed on the plan.", "", "## Decisions", "- Ship in May", "- Budget (Open)", "", "## To-dos", "- [x] Send report — You · 2026-05-02", "",
        "## Open questions", "- Who signs?", "", "## Topics", "### Plan", "- Dates"].join("\n"),
    );
  });
});
