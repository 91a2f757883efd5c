// The preview's meeting history: sample meetings, paging and search, the meeting a
// stopped session saves, and the summary script.
import { arg, clamp, copy, fail, type Handlers, type PreviewBackend } from "../../preview/backend";
import { sampleMeetings, type SampleMeeting } from "../../preview/samples";
import type { GlossaryPreview } from "../glossary/preview";
import type { MeetingApp } from "../devices/types";
import type { LanguagePair, Segment } from "../session/types";
import type * as T from "./types";

/** What a stopped session hands over to be kept. */
export interface FinishedSession {
  app: MeetingApp | null;
  startedAtUnixMs: number | null;
  languages: LanguagePair;
  finals: Segment[];
}

export class MeetingsPreview {
  meetings: SampleMeeting[];
  private summaryStates = new Map<string, T.SummaryStatus>();

  constructor(private readonly backend: PreviewBackend, private readonly glossary: GlossaryPreview, now: number) {
    this.meetings = sampleMeetings(now);
  }

  save({ app, startedAtUnixMs, languages, finals }: FinishedSession): string {
    const id = `meeting-new-${this.meetings.length + 1}`;
    const started = startedAtUnixMs ?? Date.now();
    const option = this.backend.options.summary;
    const meeting: SampleMeeting = {
      summary: {
        id, title: app?.name ?? "Meeting", appName: app?.name ?? "",
        startedAtUnixMs: started, durationMs: Math.max(0, Date.now() - started), languages: { ...languages },
        speakerCount: new Set(finals.map((s) => (s.stream === "me" ? "me" : s.speaker?.id ?? "unknown"))).size,
        headline: null, summaryState: "none", saved: true,
      },
      recap: null, aiSummary: null, segments: () => finals.map((s) => copy(s)),
      otherAccount: option === "otherAccount", synced: option !== "notSynced",
    };
    this.meetings.unshift(meeting);
    this.followNewMeetingSummary(meeting);
    return id;
  }

  private followNewMeetingSummary(meeting: SampleMeeting): void {
    const option = this.backend.options.summary;
    if (option === "notSynced" || option === "otherAccount") return;
    const set = (state: T.SummaryState, extra: Partial<T.SummaryStatus> = {}) => {
      meeting.summary.summaryState = state;
      this.summaryStates.set(meeting.summary.id, { ...this.summaryStatus(meeting), state, ...extra });
      this.backend.emit("meeting:updated", meeting.summary.id);
    };
    if (option === "skipped") return set("skipped");
    if (option === "offline") return set("pending", { offline: true });
    if (option === "pending") return set("pending");
    const begin = () => {
      set("running");
      this.backend.after(option === "failed" ? 6000 : 9000, () =>
        option === "failed" ? set("failed", { error: "summary.unavailable" }) : this.finishSummary(meeting));
    };
    if (option === "uploading") {
      set("pending", { uploading: true });
      this.backend.after(5000, begin);
    } else begin();
  }

  private finishSummary(meeting: SampleMeeting): void {
    meeting.summary.summaryState = "ready";
    meeting.summary.headline = "Launch plan agreed";
    meeting.recap = { bullets: ["Launch plan agreed"], actionItems: [{ text: "Send the test report", owner: "me", due: null, done: false }] };
    meeting.aiSummary = {
      title: meeting.summary.title, overview: ["The launch plan and the unit price were agreed."],
      decisions: [{ text: "Keep the unit price at 19.50", status: "agreed", line: null }],
      actionItems: [{ task: "Send the test report", owner: { key: "me", me: true, name: null }, due: null, line: null, recapIndex: 0, done: false }],
      questions: [], chapters: [{ title: "Launch plan", points: ["Agreed"], line: null }],
    };
    this.summaryStates.set(meeting.summary.id, { ...this.summaryStatus(meeting), state: "ready" });
    this.backend.emit("meeting:updated", meeting.summary.id);
  }

  private meeting(id: string): SampleMeeting {
    const meeting = this.meetings.find((m) => m.summary.id === id);
    if (!meeting) throw fail("not_found", `meeting ${id}`);
    return meeting;
  }

  private summaryStatus(meeting: SampleMeeting): T.SummaryStatus {
    return this.summaryStates.get(meeting.summary.id) ?? {
      state: meeting.summary.summaryState, error: null, synced: meeting.synced,
      offline: this.backend.options.summary === "offline", otherAccount: meeting.otherAccount, uploading: false,
    };
  }

  list(q: T.MeetingListQuery): T.Page<T.MeetingSummary> {
    const search = (q.search ?? "").trim().toLowerCase();
    const all = this.meetings
      .map((m) => m.summary)
      .filter((m) => !search || [m.title, m.appName, m.headline ?? ""].some((t) => t.toLowerCase().includes(search)))
      .sort((a, b) => b.startedAtUnixMs - a.startedAtUnixMs);
    const limit = clamp(q.limit, 1, 200);
    return { items: all.slice(q.offset, q.offset + limit), total: all.length };
  }

  get(id: string): T.MeetingDetail {
    const meeting = this.meeting(id);
    const finals = meeting.segments().filter((s) => s.stability === "final");
    const speakers: T.MeetingDetail["speakers"] = [];
    for (const s of finals) {
      const key = s.stream === "me" ? "me" : s.speaker?.id ?? "unknown";
      if (!speakers.some((x) => x.key === key)) speakers.push({ key, label: s.stream === "me" ? null : s.speaker?.label ?? null, me: key === "me" });
    }
    const hitCounts = new Map<string, number>();
    for (const s of finals) for (const h of s.glossaryHits) hitCounts.set(h.termId, (hitCounts.get(h.termId) ?? 0) + 1);
    const glossaryHits = [...hitCounts].flatMap(([termId, count]) => {
      const term = this.glossary.find(termId);
      return term ? [{ termId, source: term.source, target: term.target, count }] : [];
    });
    return {
      summary: meeting.summary, recap: meeting.recap, glossaryHits, speakers, segmentCount: finals.length,
      aiSummary: meeting.aiSummary, summaryStatus: this.summaryStatus(meeting),
    };
  }

  listSegments(q: T.SegmentQuery): T.Page<Segment> {
    const search = (q.search ?? "").trim().toLowerCase();
    const all = this.meeting(q.meetingId)
      .segments()
      .filter((s) => s.stability === "final")
      .filter((s) => q.speaker === null || (s.stream === "me" ? "me" : s.speaker?.id ?? "unknown") === q.speaker)
      .filter((s) => !search || s.sourceText.toLowerCase().includes(search) || (s.polishedTarget ?? s.targetText).toLowerCase().includes(search))
      .sort((a, b) => a.startMs - b.startMs);
    const limit = clamp(q.limit, 1, 200);
    return { items: all.slice(q.offset, q.offset + limit), total: all.length };
  }

  requestSummary(id: string): T.SummaryStatus {
    const meeting = this.meeting(id);
    if (!meeting.synced) throw fail("summary.not_synced", "recorded while signed out");
    if (meeting.otherAccount) throw fail("summary.other_account", "recorded with another account");
    if (this.backend.options.summary === "offline") throw fail("summary.offline", "the server cannot be reached");
    meeting.summary.summaryState = "pending";
    this.summaryStates.set(id, { ...this.summaryStatus(meeting), state: "pending", error: null });
    this.backend.emit("meeting:updated", id);
    this.backend.after(5000, () => this.finishSummary(meeting));
    return this.summaryStatus(meeting);
  }

  openActionItems(limit: number): T.OpenActionItem[] {
    const n = clamp(limit || 1, 1, 100);
    return this.meetings
      .slice()
      .sort((a, b) => b.summary.startedAtUnixMs - a.summary.startedAtUnixMs)
      .flatMap((m) => (m.recap?.actionItems ?? []).map((item, index) => ({ m, item, index })))
      .filter(({ item }) => !item.done)
      .slice(0, n)
      .map(({ m, item, index }) => ({ meetingId: m.summary.id, meetingTitle: m.summary.title, meetingStartedAtUnixMs: m.summary.startedAtUnixMs, index, item }));
  }

  setActionItemDone(update: T.ActionItemUpdate): null {
    const items = this.meeting(update.meetingId).recap?.actionItems ?? [];
    if (update.index < 0 || update.index >= items.length) throw fail("invalid_argument", "index out of range");
    items[update.index].done = update.done;
    return null;
  }

  handlers() {
    return {
      list_meetings: (a) => this.list(arg(a, "request")),
      get_meeting: (a) => this.get(arg(a, "id")),
      list_meeting_segments: (a) => this.listSegments(arg(a, "request")),
      delete_meeting: (a) => {
        this.meeting(arg(a, "id"));
        this.meetings = this.meetings.filter((m) => m.summary.id !== a.id);
        return null;
      },
      export_meeting: (a) => {
        const request = arg<T.ExportMeetingRequest>(a, "request");
        this.meeting(request.id);
        if (request.format === "docx") throw fail("invalid_argument", "only Markdown export is available");
        return null;
      },
      set_action_item_done: (a) => this.setActionItemDone(arg(a, "request")),
      list_open_action_items: (a) => this.openActionItems(arg(a, "limit")),
      refresh_meeting_summary: (a) => this.summaryStatus(this.meeting(arg(a, "id"))),
      request_meeting_summary: (a) => this.requestSummary(arg(a, "id")),
    } satisfies Handlers;
  }
}
