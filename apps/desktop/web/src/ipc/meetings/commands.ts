import { callCommand as call, subscription as on } from "../client";
import type { Segment } from "../session/types";
import type * as T from "./types";

export const listMeetings = (request: T.MeetingListQuery) => call<T.Page<T.MeetingSummary>>("listMeetings", { request });
export const getMeeting = (id: string) => call<T.MeetingDetail>("getMeeting", { id });
export const listMeetingSegments = (request: T.SegmentQuery) =>
  call<T.Page<Segment>>("listMeetingSegments", { request });
export const deleteMeeting = (id: string) => call<null>("deleteMeeting", { id });
export const exportMeeting = (request: T.ExportMeetingRequest) => call<null>("exportMeeting", { request });
export const setActionItemDone = (request: T.ActionItemUpdate) => call<null>("setActionItemDone", { request });
export const listOpenActionItems = (limit?: number) =>
  call<T.OpenActionItem[]>("listOpenActionItems", { limit: limit ?? 4 });
export const refreshMeetingSummary = (id: string) => call<T.SummaryStatus>("refreshMeetingSummary", { id });
export const requestMeetingSummary = (id: string) => call<T.SummaryStatus>("requestMeetingSummary", { id });

export const onMeetingUpdated = on<string>("meetingUpdated");
