import { render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { beforeEach, expect, it, vi } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import { TranscriptPage } from "./TranscriptPage";

const ipc = vi.hoisted(() => ({ getMeeting: vi.fn() }));
vi.mock("../../../ipc", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../ipc")>()),
  getMeeting: ipc.getMeeting,
  refreshMeetingSummary: () => new Promise(() => {}),
  onMeetingUpdated: () => () => {},
}));

beforeEach(() => setUiLanguage("en"));

it.each([
  ["not_found", "This meeting could not be found"],
  ["store.io", "This meeting's lines could not be read"],
])("a meeting whose detail fails with %s says why", async (code, title) => {
  ipc.getMeeting.mockRejectedValue({ code, message: "sqlite: database disk image is malformed" });
  render(
    <MemoryRouter initialEntries={["/meetings/m1"]}>
      <Routes>
        <Route path="/meetings/:id" element={<TranscriptPage />} />
      </Routes>
    </MemoryRouter>,
  );
  expect(await screen.findByText(title)).toBeTruthy();
});
