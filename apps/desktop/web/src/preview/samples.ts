import type {
  AiSummary, GlossaryTerm, MeetingApp, MeetingRecap, MeetingSummary, Segment, Speaker, StreamSide,
} from "../ipc";

/** One scripted bilingual line; `source` is in the side's spoken language. */
export interface ScriptLine {
  stream: StreamSide;
  speaker: Speaker | null;
  source: string;
  target: string;
  polished?: string;
}

const ANNA: Speaker = { id: "spk-1", label: "Anna" };
const TOBIAS: Speaker = { id: "spk-2", label: null };

export const THEM_LINES: ScriptLine[] = [
  { stream: "them", speaker: ANNA, source: "Thanks everyone for joining, let's start with the launch plan.", target: "感谢大家参加，我们先从发布计划开始。" },
  { stream: "them", speaker: TOBIAS, source: "The roadmap moved by two weeks because of the supplier audit.", target: "由于供应商审核，路线图推迟了两周。", polished: "因供应商审核，路线图推迟了两周。" },
  { stream: "them", speaker: ANNA, source: "Can you hold the unit price if we order ten thousand pieces?", target: "如果我们订购一万件，你们能保持单价吗？" },
  { stream: "them", speaker: TOBIAS, source: "We also need the test report before the end of the month.", target: "我们还需要在月底前拿到测试报告。" },
  { stream: "them", speaker: ANNA, source: "Velmora makes these calls so much easier for our team.", target: "Velmora 让我们团队的这些通话轻松多了。" },
  { stream: "them", speaker: TOBIAS, source: "Let's review the shipping schedule next Tuesday.", target: "我们下周二再看一下发货时间表。", polished: "下周二我们再过一遍发货时间表。" },
];

export const ME_LINES: ScriptLine[] = [
  { stream: "me", speaker: null, source: "我们可以把单价维持在十九块五。", target: "We can keep the unit price at 19.50." },
  { stream: "me", speaker: null, source: "测试报告下周五之前发给你们。", target: "We will send you the test report before next Friday." },
  { stream: "me", speaker: null, source: "发布计划我们这边没有问题。", target: "The launch plan works for us." },
];

/** Text pieces that a line is revealed by: two characters at a time for Chinese and Japanese, else words. */
export function textPieces(text: string): string[] {
  if (/[\u3040-\u30ff\u3400-\u9fff]/.test(text) && !/\s/.test(text.trim())) {
    const out: string[] = [];
    for (let i = 0; i < text.length; i += 2) out.push(text.slice(i, i + 2));
    return out;
  }
  return text.match(/\S+\s*/g) ?? [];
}

export function sampleGlossary(now: number): GlossaryTerm[] {
  const term = (n: number, source: string, target: string | null, scope: "team" | "personal", hits: number): GlossaryTerm => ({
    id: `term-${n}`, source, target, mode: target === null ? "keepOriginal" : "translate", scope,
    sourceLang: "en", targetLang: "zh", hitCount: hits, lastHitUnixMs: hits ? now - n * 86_400_000 : null,
    createdAtUnixMs: now - 40 * 86_400_000,
  });
  return [
    term(1, "launch plan", "发布计划", "team", 12),
    term(2, "roadmap", "路线图", "team", 7),
    term(3, "unit price", "单价", "personal", 4),
    term(4, "Velmora", null, "team", 3),
    term(5, "test report", "测试报告", "personal", 0),
  ];
}

export function sampleApps(meeting: "app" | "web" | "stream", now: number): MeetingApp[] {
  const zoom: MeetingApp = { bundleId: "us.zoom.xos", name: "Zoom", pid: 4120, inCall: meeting === "app", callStartedAtUnixMs: meeting === "app" ? now - 12 * 60_000 : null, isBrowser: false, producingAudio: meeting === "app" };
  const chrome: MeetingApp = { bundleId: "com.google.Chrome", name: "Google Chrome", pid: 5230, inCall: meeting === "web", callStartedAtUnixMs: meeting === "web" ? now - 5 * 60_000 : null, isBrowser: true, producingAudio: meeting !== "app" };
  const teams: MeetingApp = { bundleId: "com.microsoft.teams2", name: "Microsoft Teams", pid: 6001, inCall: false, callStartedAtUnixMs: null, isBrowser: false, producingAudio: false };
  return meeting === "app" ? [zoom, chrome, teams] : [chrome, zoom, teams];
}

export interface SampleMeeting {
  summary: MeetingSummary;
  recap: MeetingRecap | null;
  aiSummary: AiSummary | null;
  segments: () => Segment[];
  otherAccount: boolean;
  synced: boolean;
}

function finalSegment(id: string, line: ScriptLine, startMs: number, pair = { mine: "zh", theirs: "en" }): Segment {
  const mine = line.stream === "me";
  return {
    id, stream: line.stream, speaker: line.speaker, sourceLang: mine ? pair.mine : pair.theirs,
    targetLang: mine ? pair.theirs : pair.mine, sourceText: line.source, targetText: line.target,
    polishedTarget: line.polished ?? null, stability: "final", startMs, endMs: startMs + 4200,
    glossaryHits: [], spoken: mine,
  };
}

/** Segments of a sample meeting: the scripted lines in turn, `gapMs` apart. */
export function scriptedTranscript(meetingId: string, count: number, gapMs: number): Segment[] {
  const all = [...THEM_LINES, ...ME_LINES];
  const out: Segment[] = [];
  for (let i = 0; i < count; i++) out.push(finalSegment(`${meetingId}-seg-${i + 1}`, all[(i * 7) % all.length], i * gapMs));
  return out;
}

/** Builds a long transcript once; the runtime copies what it replies, so the lines stay unchanged. */
function remembered(build: () => Segment[]): () => Segment[] {
  let lines: Segment[] | null = null;
  return () => (lines ??= build());
}

export function sampleMeetings(now: number): SampleMeeting[] {
  const day = 86_400_000;
  const detailed = (n: number, title: string, appName: string, startedAgo: number, lines: number): SampleMeeting => {
    const id = `meeting-${n}`;
    const line = (seq: number) => ({ seq, startMs: seq * 9000 });
    return {
      summary: {
        id, title, appName, startedAtUnixMs: now - startedAgo, durationMs: lines * 9000,
        languages: { mine: "zh", theirs: "en" }, speakerCount: 3, headline: "Launch moves two weeks later",
        summaryState: "ready", saved: true,
      },
      recap: {
        bullets: ["Launch moves two weeks later", "Unit price held at 19.50 for 10,000 pieces"],
        actionItems: [
          { text: "Send the test report", owner: "me", due: "Friday", done: false },
          { text: "Review the shipping schedule", owner: "Anna", due: null, done: false },
        ],
      },
      aiSummary: {
        title, overview: ["The launch plan was reviewed and the roadmap moved by two weeks."],
        decisions: [{ text: "Hold the unit price at 19.50", status: "agreed", line: line(3) }],
        actionItems: [
          { task: "Send the test report", owner: { key: "me", me: true, name: null }, due: "Friday", line: line(4), recapIndex: 0, done: false },
          { task: "Review the shipping schedule", owner: { key: "spk-1", me: false, name: "Anna" }, due: null, line: line(6), recapIndex: 1, done: false },
        ],
        questions: [{ text: "Can the supplier audit finish sooner?", askedBy: null, line: line(2) }],
        chapters: [{ title: "Launch plan", points: ["Roadmap moved by two weeks"], line: line(1) }],
      },
      segments: () => scriptedTranscript(id, lines, 9000),
      otherAccount: false,
      synced: true,
    };
  };
  const meetings = [
    detailed(1, "Supplier sync with the Berlin team", "Zoom", 2 * 3600_000, 40),
    detailed(2, "Pricing review", "Microsoft Teams", day + 3600_000, 24),
    detailed(3, "Launch retro", "Google Chrome", 3 * day, 18),
  ];
  meetings[2].summary.summaryState = "skipped";
  meetings[2].aiSummary = null;
  meetings.push({
    summary: {
      id: "meeting-allday", title: "All-day workshop", appName: "Tencent Meeting", startedAtUnixMs: now - 5 * day,
      durationMs: 3000 * 9000, languages: { mine: "zh", theirs: "en" }, speakerCount: 3,
      headline: null, summaryState: "none", saved: true,
    },
    recap: null, aiSummary: null, segments: remembered(() => scriptedTranscript("meeting-allday", 3000, 9000)),
    otherAccount: false, synced: true,
  });
  for (let i = 0; i < 120; i++) {
    const id = `meeting-old-${i + 1}`;
    meetings.push({
      summary: {
        id, title: `Stand-up ${i + 1}`, appName: i % 2 ? "Zoom" : "Feishu", startedAtUnixMs: now - (8 + i) * day,
        durationMs: 6 * 9000, languages: { mine: "zh", theirs: "en" }, speakerCount: 2,
        headline: i % 3 ? "Status round" : null, summaryState: i % 5 ? "ready" : "failed", saved: true,
      },
      recap: { bullets: ["Status round"], actionItems: [] }, aiSummary: null,
      segments: () => scriptedTranscript(id, 6, 9000),
      otherAccount: i === 0, synced: i !== 1,
    });
  }
  return meetings;
}
