// The meeting history: lists, details, recaps, summaries and action items.
import type { LanguagePair } from "../session/types";

export type SummaryState = "none" | "pending" | "running" | "ready" | "failed" | "skipped";

export interface MeetingSummary {
  id: string;
  title: string;
  appName: string;
  startedAtUnixMs: number;
  durationMs: number;
  languages: LanguagePair;
  speakerCount: number;
  headline: string | null;
  summaryState: SummaryState;
  /** False while the meeting's lines wait for the disk (or the database) to take them. */
  saved: boolean;
}

export interface ActionItem {
  text: string;
  owner: string | null;
  due: string | null;
  done: boolean;
}

export interface MeetingRecap {
  bullets: string[];
  actionItems: ActionItem[];
}

export interface SummaryLine {
  seq: number;
  startMs: number;
}

export interface SummaryOwner {
  key: string;
  me: boolean;
  name: string | null;
}

export interface AiSummary {
  title: string;
  overview: string[];
  decisions: { text: string; status: "agreed" | "open" | "disagreed"; line: SummaryLine | null }[];
  actionItems: {
    task: string;
    owner: SummaryOwner | null;
    due: string | null;
    line: SummaryLine | null;
    recapIndex: number | null;
    done: boolean;
  }[];
  questions: { text: string; askedBy: SummaryOwner | null; line: SummaryLine | null }[];
  chapters: { title: string; points: string[]; line: SummaryLine | null }[];
}

export interface SummaryStatus {
  state: SummaryState;
  error: string | null;
  synced: boolean;
  offline: boolean;
  otherAccount: boolean;
  uploading: boolean;
}

export interface MeetingDetail {
  summary: MeetingSummary;
  recap: MeetingRecap | null;
  glossaryHits: { termId: string; source: string; target: string | null; count: number }[];
  speakers: { key: string; label: string | null; me: boolean }[];
  segmentCount: number;
  aiSummary: AiSummary | null;
  summaryStatus: SummaryStatus;
}

export interface MeetingListQuery {
  limit: number;
  offset: number;
  search: string | null;
}

export interface SegmentQuery {
  meetingId: string;
  offset: number;
  limit: number;
  search: string | null;
  speaker: string | null;
}

export interface Page<T> {
  items: T[];
  total: number;
}

export interface ExportMeetingRequest {
  id: string;
  format: "markdown" | "docx";
}

export interface ActionItemUpdate {
  meetingId: string;
  index: number;
  done: boolean;
}

export interface OpenActionItem {
  meetingId: string;
  meetingTitle: string;
  meetingStartedAtUnixMs: number;
  index: number;
  item: ActionItem;
}
