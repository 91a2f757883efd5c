import { expect, it } from "vitest";
import { placePopup } from "./popupPlacement";

const view = { width: 1280, height: 800 };
const button = (left: number, top: number, width = 40, height = 32) => ({ left, top, right: left + width, bottom: top + height });

it.each([
  ["below a button near the top", button(100, 40), { width: 220, height: 200 }, "start", { left: 100, top: 78, maxHeight: 714 }],
  ["above a button near the bottom", button(300, 740), { width: 220, height: 200 }, "start", { left: 300, top: 534, maxHeight: 726 }],
  ["flush with the button's end", button(600, 40), { width: 220, height: 100 }, "end", { left: 420, top: 78, maxHeight: 714 }],
  ["moved left to stay inside the window", button(1200, 40), { width: 300, height: 100 }, "start", { left: 972, top: 78, maxHeight: 714 }],
  ["moved right where its end would leave the window", button(20, 40), { width: 300, height: 100 }, "end", { left: 8, top: 78, maxHeight: 714 }],
  ["on the roomier side, held to its room, where it fits on neither", button(100, 300), { width: 220, height: 900 }, "start", { left: 100, top: 338, maxHeight: 454 }],
] as const)("places a popup %s", (_, b, size, align, expected) => {
  expect(placePopup(b, size, view, align)).toEqual(expected);
});
