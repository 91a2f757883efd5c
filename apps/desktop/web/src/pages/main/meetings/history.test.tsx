import { act, render, waitFor } from "@testing-library/react";
import { useRef } from "react";
import { describe, expect, it } from "vitest";
import type { Page } from "../../../ipc";
import { groupByDay } from "./MeetingsPage";
import { mergePage, pageRequest, usePagedList, type PagedWindow } from "./pagedList";

const rows = (from: number, n: number) => Array.from({ length: n }, (_, i) => from + i);
const page = (offset: number, limit: number, total: number): Page<number> => ({ items: rows(offset, Math.max(0, Math.min(limit, total - offset))), total });

describe("paged window", () => {
  it("pages forward through 320 rows holding at most 300, then back without gaps", () => {
    let w: PagedWindow<number> = mergePage("first", { offset: 0, items: [], total: 0 }, page(0, 50, 320), 300);
    for (let i = 0; i < 6; i++) {
      const { offset, limit } = pageRequest("after", w, 50);
      w = mergePage("after", w, page(offset, limit, 320), 300);
    }
    expect([w.offset, w.items.length, w.items[0], w.items.at(-1)]).toEqual([20, 300, 20, 319]);
    const back = pageRequest("before", w, 50);
    expect(back).toEqual({ offset: 0, limit: 20 });
    w = mergePage("before", w, page(back.offset, back.limit, 320), 300);
    expect([w.offset, w.items[0], w.items.at(-1), w.items.length]).toEqual([0, 0, 299, 300]);
  });

  it("drops the reply to an earlier query and keeps the rows on a failed edge", async () => {
    const pending: { resolve: (p: Page<number>) => void; reject: (e: unknown) => void; search: string }[] = [];
    let latest: ReturnType<typeof usePagedList<number>> | null = null;
    function Probe({ search }: { search: string }) {
      const ref = useRef<HTMLDivElement>(null);
      latest = usePagedList<number>(
        () => new Promise((resolve, reject) => pending.push({ resolve, reject, search })),
        50, 300, [search], ref,
      );
      return <div ref={ref} />;
    }
    const view = render(<Probe search="a" />);
    view.rerender(<Probe search="ab" />);
    await act(async () => pending.find((p) => p.search === "ab")!.resolve(page(0, 50, 120)));
    await act(async () => pending.find((p) => p.search === "a")!.resolve({ items: [999], total: 1 }));
    expect(latest!.window.items[0]).toBe(0);
    expect(latest!.window.total).toBe(120);

    act(() => latest!.loadEdge("after"));
    await act(async () => pending.at(-1)!.reject({ code: "store.io", message: "disk" }));
    await waitFor(() => expect(latest!.status).toBe("error"));
    expect([latest!.pending, latest!.error?.code, latest!.window.items.length]).toEqual(["after", "store.io", 50]);
    act(() => latest!.retry());
    await act(async () => pending.at(-1)!.resolve(page(50, 50, 120)));
    expect([latest!.status, latest!.window.items.length]).toEqual(["idle", 100]);
  });
});

describe("day groups", () => {
  it("puts yesterday 23:50 seen at 00:10 under Yesterday and keeps the groups' order", () => {
    const now = new Date(2026, 2, 10, 0, 10).getTime();
    const at = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).getTime();
    const meetings = [at(10, 0, 5), at(9, 23, 50), at(4, 9, 0), at(3, 9, 0), at(1, 9, 0)].map((startedAtUnixMs) => ({ startedAtUnixMs }));
    expect(groupByDay(meetings, now).map((g) => [g.group, g.rows.length])).toEqual([
      ["today", 1], ["yesterday", 1], ["week", 1], ["earlier", 2],
    ]);
  });
});
