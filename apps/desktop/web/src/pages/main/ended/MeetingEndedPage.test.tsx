import { render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes } from "react-router";
import { beforeEach, expect, it, vi } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import { MeetingEndedPage } from "./MeetingEndedPage";

const ipc = vi.hoisted(() => ({ getMeeting: vi.fn() }));
vi.mock("../../../ipc", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../../ipc")>()),
  getMeeting: ipc.getMeeting,
  refreshMeetingSummary: () => new Promise(() => {}),
  onMeetingUpdated: () => () => {},
}));

beforeEach(() => setUiLanguage("en"));

const missing = ["This meeting could not be found", "This item could not be found. It may have been deleted."];
const unreadable = ["This meeting's lines could not be read", "Reading or writing local data failed."];

it.each([
  ["ended", "not_found", missing],
  ["ended", "store.io", unreadable],
  ["summary", "store.io", unreadable],
] as const)("the %s page of a meeting whose detail fails with %s says why", async (mode, code, [title, body]) => {
  ipc.getMeeting.mockRejectedValue({ code, message: "sqlite: database disk image is malformed" });
  render(
    <MemoryRouter initialEntries={[`/meetings/m1/${mode}`]}>
      <Routes>
        <Route path={`/meetings/:id/${mode}`} element={<MeetingEndedPage mode={mode} />} />
      </Routes>
    </MemoryRouter>,
  );
  expect(await screen.findByRole("alert")).toBeTruthy();
  expect(screen.getByText(title)).toBeTruthy();
  expect(screen.getByText(body)).toBeTruthy();
});
