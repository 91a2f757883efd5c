import { act, fireEvent, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/catalog";
import { overridePlatform } from "../i18n/platform";
import type { MeetingApp } from "../ipc";
import { useHoldToTalk } from "./holdToTalk";
import { meetingAppCatalogue, meetingTitle } from "./meetingApps";
import { highlight, textPieces } from "./pieces";
import { useDismiss, type DismissOptions } from "./useDismiss";

afterEach(() => {
  overridePlatform(null);
  vi.useRealTimers();
});

describe("subtitle pieces", () => {
  const texts = (pieces: ReturnType<typeof textPieces>) => pieces.map((p) => [p.text, p.termId, p.changing]);
  it("splits a partial line at its settled length", () => {
    expect(texts(textPieces("hello world", [], 4))).toEqual([["hell", null, false], ["o world", null, true]]);
    expect(texts(textPieces("hello world", [], null))).toEqual([["hello world", null, false]]);
  });
  it("drops hits past the text and the later of two overlapping hits", () => {
    const hits = [
      { termId: "late", start: 3, end: 8 },
      { termId: "first", start: 0, end: 5 },
      { termId: "past", start: 9, end: 40 },
    ];
    expect(texts(textPieces("hello world", hits, null))).toEqual([["hello", "first", false], [" world", null, false]]);
  });
  it("highlights every match without overlaps", () => {
    expect(highlight("Hello hello", " HELLO ")).toEqual([
      { text: "Hello", match: true }, { text: " ", match: false }, { text: "hello", match: true },
    ]);
    expect(highlight("aaaaa", "aa").filter((p) => p.match)).toHaveLength(2);
    expect(highlight("plain", "  ")).toEqual([{ text: "plain", match: false }]);
  });
});

describe("meeting apps", () => {
  const app = (bundleId: string, name: string, isBrowser = false): MeetingApp => ({
    bundleId, name, pid: 1, inCall: true, callStartedAtUnixMs: null, isBrowser, producingAudio: true,
  });
  it("titles meetings by their app", () => {
    setUiLanguage("en");
    expect(meetingTitle(app("com.tencent.meeting", "腾讯会议"))).toBe("Tencent Meeting");
    expect(meetingTitle(app("us.zoom.xos", "zoom.us"))).toBe("Zoom meeting");
    expect(meetingTitle(app("com.google.Chrome", "Chrome", true))).toBe("Google Chrome web meeting");
  });
  it("lists fifteen apps and browsers outside macOS", () => {
    overridePlatform("linux");
    const { apps, browsers } = meetingAppCatalogue();
    expect(apps).toHaveLength(10);
    expect(browsers).toEqual(["chrome", "edge", "arc", "firefox", "brave"]);
  });
});

describe("hold-to-talk button", () => {
  function Button(props: { press: (p: boolean) => void; click: () => void }) {
    return <button {...useHoldToTalk(true, props.press, props.click)}>talk</button>;
  }
  it.each([
    [250, [true, false], 1],
    [400, [true, false], 0],
  ])("a %i ms press pushes to talk and clicks %#", (ms, presses, clicks) => {
    vi.useFakeTimers();
    const press = vi.fn();
    const click = vi.fn();
    const { getByText } = render(<Button press={press} click={click} />);
    const button = getByText("talk");
    fireEvent.pointerDown(button, { button: 0, pointerId: 1 });
    act(() => vi.advanceTimersByTime(ms));
    fireEvent.pointerUp(button, { pointerId: 1 });
    fireEvent.click(button);
    expect(press.mock.calls.map((c) => c[0])).toEqual(presses);
    expect(click).toHaveBeenCalledTimes(clicks);
  });
});

describe("dismissing a popup", () => {
  function Popup({ open, close, options }: { open: boolean; close: () => void; options?: DismissOptions }) {
    const anchor = useRef<HTMLDivElement>(null);
    useDismiss(open, anchor, close, options);
    return (
      <>
        <div ref={anchor}><button type="button">inside</button></div>
        <button type="button">outside</button>
      </>
    );
  }
  it.each([
    { options: undefined, escapeCloses: true, escapeReachesPage: true },
    { options: { capture: true }, escapeCloses: true, escapeReachesPage: false },
    { options: { escape: false }, escapeCloses: false, escapeReachesPage: true },
  ])("closes on a press outside only; Escape with $options", ({ options, escapeCloses, escapeReachesPage }) => {
    const close = vi.fn();
    const page = vi.fn();
    const view = render(<Popup open close={close} options={options} />);
    view.getByText("inside").addEventListener("keydown", page);
    fireEvent.pointerDown(view.getByText("inside"));
    expect(close).not.toHaveBeenCalled();
    fireEvent.pointerDown(view.getByText("outside"));
    expect(close).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(view.getByText("inside"), { key: "Escape" });
    expect(close).toHaveBeenCalledTimes(escapeCloses ? 2 : 1);
    expect(page).toHaveBeenCalledTimes(escapeReachesPage ? 1 : 0);
    view.unmount();
  });
  it("listens only while open", () => {
    const close = vi.fn();
    const view = render(<Popup open={false} close={close} />);
    fireEvent.pointerDown(view.getByText("outside"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(close).not.toHaveBeenCalled();
    view.rerender(<Popup open close={close} />);
    view.rerender(<Popup open={false} close={close} />);
    fireEvent.pointerDown(view.getByText("outside"));
    expect(close).not.toHaveBeenCalled();
    view.unmount();
  });
});
