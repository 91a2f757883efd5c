import { fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { beforeEach, expect, it, vi } from "vitest";
import { setUiLanguage } from "../../i18n/catalog";
import type { Alert } from "../../ipc";
import { QuitHeldPage } from "../main/quit/QuitHeldPage";
import { alertStore } from "../../stores";
import { runTrayAction, type TrayContext } from "./TrayPage";

const ipc = vi.hoisted(() => ({ quitApp: vi.fn(), showMainWindow: vi.fn() }));
vi.mock("../../ipc", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../ipc")>()),
  quitApp: ipc.quitApp,
  showMainWindow: ipc.showMainWindow,
}));

const held: Alert = { id: "a1", kind: { kind: "meetingHeld" }, severity: "warning", actions: [{ id: "dismiss", primary: true }], raisedAtUnixMs: 0 };
const ctx: TrayContext = { warning: null, meeting: null, active: false, onStartFailure: () => {} };

beforeEach(() => {
  setUiLanguage("en");
  ipc.quitApp.mockReset().mockResolvedValue(null);
  ipc.showMainWindow.mockReset().mockResolvedValue(null);
  alertStore.setState({ alerts: [], notices: [] });
});

// A quit while a meeting's lines wait for the disk first says so; without one it quits at once.
it.each([
  [[] as Alert[], 1, 0],
  [[held], 0, 1],
])("the tray's quit with alerts %j", (alerts, quits, asks) => {
  alertStore.setState({ alerts });
  runTrayAction({ kind: "quit" }, ctx);
  expect(ipc.quitApp).toHaveBeenCalledTimes(quits);
  expect(ipc.showMainWindow.mock.calls).toEqual(asks ? [["/quit"]] : []);
});

it("the question quits on the user's word", () => {
  render(<MemoryRouter><QuitHeldPage /></MemoryRouter>);
  expect(screen.getByRole("alertdialog").textContent).toContain("Quit with a meeting not saved yet?");
  fireEvent.click(screen.getByRole("button", { name: "Quit anyway" }));
  expect(ipc.quitApp).toHaveBeenCalledTimes(1);
});
