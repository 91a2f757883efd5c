import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { setUiLanguage } from "../../../i18n/catalog";
import type { AccountState } from "../../../ipc";
import { installRuntime } from "../../../ipc/client";
import { alertStore } from "../../../stores/alerts";
import { SignInGate } from "./SignInGate";

const URL = "https://account.velmora.example/app/authorize?state=abc";
const signedOut: AccountState = { status: "signedOut", signedOutReason: null, signIn: null, signInError: null, account: null, refreshedAtMs: null };
const waiting: AccountState = { ...signedOut, status: "waiting", signIn: { confirmationCode: "K7Q-4MZ", url: URL, expiresAtMs: 0 } };

function answer(invoke: (cmd: string) => Promise<unknown>) {
  installRuntime({
    kind: "test", invoke, listen: async () => () => {},
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {} },
  });
}

beforeEach(() => {
  setUiLanguage("en");
  alertStore.setState({ alerts: [], notices: [] });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  installRuntime(null);
  vi.restoreAllMocks();
  setUiLanguage("zh-CN");
});

it("shows the sign-in link to copy by hand, and selects it when the clipboard is unavailable", async () => {
  Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
  render(<SignInGate account={waiting} />);
  const link = screen.getByRole("textbox", { name: "Sign-in link" }) as HTMLInputElement;
  expect(link.value).toBe(URL);
  expect(link.readOnly).toBe(true);
  await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy sign-in link" })));
  expect(document.activeElement).toBe(link);
  expect([link.selectionStart, link.selectionEnd]).toEqual([0, URL.length]);
});

it("says so while waiting when the account servers cannot be reached", () => {
  render(<SignInGate account={{ ...waiting, signInError: "network" }} />);
  expect(screen.getByRole("alert").textContent).toContain("Can’t reach the Velmora servers.");
});

it("shows on the page why signing in could not start", async () => {
  answer(async (cmd) => {
    if (cmd === "sign_in") throw { code: "internal", message: "site url: bad origin" };
    return null;
  });
  render(<SignInGate account={signedOut} />);
  await act(async () => fireEvent.click(screen.getByRole("button", { name: /Sign in in your browser/ })));
  expect(await screen.findByText("Something went wrong. Please try again.")).toBeTruthy();
});
