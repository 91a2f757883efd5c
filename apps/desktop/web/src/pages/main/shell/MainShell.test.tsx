import { render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import type { SessionSnapshot, StreamState } from "../../../ipc";
import { installRuntime } from "../../../ipc/client";
import { sessionStore } from "../../../stores";
import { MainShell } from "./MainShell";

const stream = (kind: "them" | "me", status: StreamState["status"]): StreamState =>
  ({ kind, status, provider: "qwen", lastError: status === "failed" ? { code: "provider.network", message: "closed" } : null }) as StreamState;
const live = (them: StreamState["status"], me: StreamState["status"], status: SessionSnapshot["status"] = "live"): SessionSnapshot =>
  ({
    status, meeting: null, languages: { mine: "zh", theirs: "en" },
    channels: { subtitles: true, listen: true, speakMode: "continuous", pushToTalkPressed: false, originalVolumePercent: 30, micMuted: false },
    them: stream("them", them), me: stream("me", me), overlayVisible: false, saveTranscript: true,
    startedAtUnixMs: Date.now() - 20_000, lastError: null,
  }) as SessionSnapshot;

beforeEach(() => {
  setUiLanguage("en");
  vi.spyOn(console, "warn").mockImplementation(() => {});
  installRuntime({
    kind: "test", invoke: async () => { throw { code: "internal", message: "not answered here" }; }, listen: async () => () => {},
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });
});
afterEach(() => {
  installRuntime(null);
  vi.restoreAllMocks();
  sessionStore.setState({ state: null });
  setUiLanguage("zh-CN");
});

it.each([
  ["translating", live("streaming", "streaming"), "Translating", "ok"],
  ["paused", live("streaming", "streaming", "paused"), "Paused", "idle"],
  ["one stream failed", live("failed", "streaming"), "Translating", "ok"],
  ["both streams failed", live("failed", "failed"), "Something went wrong", "error"],
])("the sidebar's live item agrees with the live page's header: %s", (_name, state, label, dot) => {
  sessionStore.setState({ state });
  render(
    <MemoryRouter initialEntries={["/"]}>
      <Routes>
        <Route path="/" element={<MainShell />} />
      </Routes>
    </MemoryRouter>,
  );
  const item = screen.getByRole("link", { name: new RegExp(`^${label}`) });
  expect(item.getAttribute("title")).toBe(label);
  expect(item.querySelector(".dot")?.classList.contains(dot)).toBe(true);
});
