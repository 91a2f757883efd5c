import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { setUiLanguage } from "../i18n/catalog";
import { LanguageSelect, pickerSections } from "./LanguagePicker";

it("lists common languages first and speech languages ahead of subtitle-only ones", () => {
  setUiLanguage("en");
  const [common, rest] = pickerSections("");
  expect(common.codes).toEqual(["zh", "en", "ja", "ko", "es", "fr", "de", "pt", "ru"]);
  const firstTextOnly = rest.codes.findIndex((c) => c === "yue" || c === "el" || c === "uk");
  expect(rest.codes.slice(firstTextOnly).every((c) => !["ar", "tr", "he"].includes(c))).toBe(true);
  expect(pickerSections("espa")).toEqual([{ title: null, codes: ["es"] }]);
});

it("picks with the keyboard, moving cyclically, and closes on Escape without passing it on", () => {
  setUiLanguage("en");
  const onPick = vi.fn();
  const outer = vi.fn((event: KeyboardEvent) => event.key);
  document.addEventListener("keydown", outer);
  render(<LanguageSelect label="I speak" value="en" onPick={onPick} />);
  fireEvent.click(screen.getByRole("button", { name: "I speak" }));
  const search = screen.getByRole("searchbox");
  fireEvent.change(search, { target: { value: "deutsch" } });
  fireEvent.keyDown(search, { key: "ArrowDown" });
  fireEvent.keyDown(search, { key: "Enter" });
  expect(onPick).toHaveBeenCalledWith("de");
  fireEvent.click(screen.getByRole("button", { name: "I speak" }));
  fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Escape" });
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(outer.mock.results.map((r) => r.value)).not.toContain("Escape");
  document.removeEventListener("keydown", outer);
});
