import type { AiSummary, MeetingDetail, MeetingRecap, SummaryOwner, SummaryStatus } from "../../../ipc";

export type NotesKind = "ready" | "generating" | "uploading" | "skipped" | "failed" | "offline" | "notSynced" | "otherAccount" | "none";

export interface NotesView {
  kind: NotesKind;
  notes: AiSummary | null;
  fromServer: boolean;
  canRequest: boolean;
  poll: boolean;
  requestError: string | null;
}

/** Notes formed from a local recap: its bullets as the overview and its to-dos, nothing else. */
export function recapNotes(recap: MeetingRecap | null): AiSummary | null {
  if (!recap || (recap.bullets.length === 0 && recap.actionItems.length === 0)) return null;
  return {
    title: "",
    overview: recap.bullets,
    decisions: [],
    actionItems: recap.actionItems.map((item, index) => ({
      task: item.text,
      owner: item.owner ? { key: "", me: false, name: item.owner } : null,
      due: item.due,
      line: null,
      recapIndex: index,
      done: item.done,
    })),
    questions: [],
    chapters: [],
  };
}

/** The detail's status with what a later refresh learned about running, offline, other account and uploading. */
export function mergeStatus(detail: SummaryStatus, refreshed: SummaryStatus | null): SummaryStatus {
  if (!refreshed) return detail;
  return {
    ...detail,
    state: detail.state === "pending" && refreshed.state === "running" ? "running" : detail.state,
    offline: refreshed.offline,
    otherAccount: refreshed.otherAccount,
    uploading: refreshed.uploading,
  };
}

export function notesView(detail: MeetingDetail, refreshed: SummaryStatus | null, requestError: string | null): NotesView {
  const status = mergeStatus(detail.summaryStatus, refreshed);
  const ai = detail.aiSummary;
  const recap = recapNotes(detail.recap);
  let kind: NotesKind;
  let notes: AiSummary | null = null;
  const readyWith = (n: AiSummary | null, otherwise: NotesKind) => {
    notes = n;
    return n ? "ready" : otherwise;
  };
  if (!status.synced) kind = readyWith(recap, "notSynced");
  else if (status.otherAccount) kind = readyWith(ai ?? recap, "otherAccount");
  else if (status.state === "ready" || status.state === "none") kind = readyWith(ai ?? recap, "none");
  else if (status.state === "pending" || status.state === "running") kind = status.offline ? "offline" : status.uploading ? "uploading" : "generating";
  else if (status.state === "skipped") kind = "skipped";
  else kind = status.offline ? "offline" : "failed";
  const fromServer = kind === "ready" && notes !== null && notes === ai;
  const canRequest =
    status.synced && !status.otherAccount && !status.offline && (kind === "skipped" || kind === "failed" || (kind === "ready" && fromServer));
  return { kind, notes, fromServer, canRequest, poll: kind === "generating" || kind === "uploading", requestError };
}

export interface NotesTexts {
  decisions: string;
  todos: string;
  questions: string;
  topics: string;
  status: (s: "agreed" | "open" | "disagreed") => string;
  owner: (o: SummaryOwner) => string;
}

/** The notes as Markdown, section names in the UI language. */
export function notesMarkdown(title: string, notes: AiSummary, t: NotesTexts): string {
  const lines = [`# ${title}`, ""];
  if (notes.overview.length) lines.push(...notes.overview, "");
  if (notes.decisions.length) {
    lines.push(`## ${t.decisions}`);
    for (const d of notes.decisions) lines.push(`- ${d.text}${d.status === "agreed" ? "" : ` (${t.status(d.status)})`}`);
    lines.push("");
  }
  if (notes.actionItems.length) {
    lines.push(`## ${t.todos}`);
    for (const item of notes.actionItems) {
      const extra = [item.owner ? t.owner(item.owner) : null, item.due].filter(Boolean).join(" · ");
      lines.push(`- [${item.done ? "x" : " "}] ${item.task}${extra ? ` — ${extra}` : ""}`);
    }
    lines.push("");
  }
  if (notes.questions.length) {
    lines.push(`## ${t.questions}`, ...notes.questions.map((q) => `- ${q.text}`), "");
  }
  if (notes.chapters.length) {
    lines.push(`## ${t.topics}`);
    for (const c of notes.chapters) lines.push(`### ${c.title}`, ...c.points.map((p) => `- ${p}`));
    lines.push("");
  }
  return lines.join("\n").replace(/\s+$/, "");
}
