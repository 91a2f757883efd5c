import { useCallback, useEffect, useRef, useState } from "react";
import { toAppError } from "../../../ipc/client";
import * as ipc from "../../../ipc";
import type { AppError, MeetingDetail, SummaryStatus } from "../../../ipc";
import { translate } from "../../../i18n/catalog";
import { reportError } from "../../../stores";
import { notesView, type NotesView } from "./notesModel";

export const POLL_MS = 5000;
export const POLL_LIMIT_MS = 180_000;

export interface MeetingLoader {
  detail: MeetingDetail | null;
  error: AppError | null;
  view: NotesView | null;
  requesting: boolean;
  request: () => void;
  isDone: (recapIndex: number | null, own: boolean) => boolean;
  setDone: (recapIndex: number, done: boolean) => void;
}

/** The heading of a meeting whose detail failed: missing, or there but not readable. */
export function loadFailureTitle(error: AppError): string {
  return translate(error.code === "not_found" ? "transcript.notFound" : "transcript.unreadable");
}

/** One meeting's detail and AI-notes state: fetched, refreshed, polled while being written, and requested. */
export function useMeetingLoader(id: string): MeetingLoader {
  const [detail, setDetail] = useState<MeetingDetail | null>(null);
  const [error, setError] = useState<AppError | null>(null);
  const [refreshed, setRefreshed] = useState<SummaryStatus | null>(null);
  const [requestError, setRequestError] = useState<string | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [overrides, setOverrides] = useState<Record<number, boolean>>({});
  const current = useRef(id);
  current.current = id;

  const fetchDetail = useCallback(() => {
    ipc.getMeeting(id).then(
      (d) => {
        if (current.current !== id) return;
        setDetail(d);
        setError(null);
        setOverrides({});
      },
      (e: unknown) => current.current === id && setError(toAppError(e)),
    );
  }, [id]);

  const refresh = useCallback(() => {
    ipc.refreshMeetingSummary(id).then(
      (status) => current.current === id && setRefreshed(status),
      (e: unknown) => {
        const err = toAppError(e);
        console.warn(`[summary] refresh failed: ${err.code}: ${err.message}`);
      },
    );
  }, [id]);

  useEffect(() => {
    setDetail(null);
    setError(null);
    setRefreshed(null);
    setRequestError(null);
    setOverrides({});
    fetchDetail();
    refresh();
    const unlisten = ipc.onMeetingUpdated((updated) => updated === id && fetchDetail());
    return unlisten;
  }, [id, fetchDetail, refresh]);

  const view = detail ? notesView(detail, refreshed, requestError) : null;
  const poll = view?.poll ?? false;
  useEffect(() => {
    if (!poll) return;
    const started = Date.now();
    const timer = setInterval(() => {
      if (Date.now() - started >= POLL_LIMIT_MS) {
        clearInterval(timer);
        return;
      }
      refresh();
    }, POLL_MS);
    return () => clearInterval(timer);
  }, [poll, refresh]);

  const inFlight = useRef(false);
  const request = useCallback(() => {
    if (inFlight.current) return;
    inFlight.current = true;
    setRequesting(true);
    setRequestError(null);
    ipc
      .requestMeetingSummary(id)
      .then(
        (status) => {
          setRefreshed(status);
          fetchDetail();
        },
        (e: unknown) => setRequestError(toAppError(e).code),
      )
      .finally(() => {
        inFlight.current = false;
        setRequesting(false);
      });
  }, [id, fetchDetail]);

  const isDone = (recapIndex: number | null, own: boolean) => (recapIndex !== null && recapIndex in overrides ? overrides[recapIndex] : own);
  const setDone = (recapIndex: number, done: boolean) => {
    setOverrides((o) => ({ ...o, [recapIndex]: done }));
    ipc.setActionItemDone({ meetingId: id, index: recapIndex, done }).catch((e: unknown) => {
      setOverrides((o) => ({ ...o, [recapIndex]: !done }));
      reportError(e);
    });
  };

  return { detail, error, view, requesting, request, isDone, setDone };
}
