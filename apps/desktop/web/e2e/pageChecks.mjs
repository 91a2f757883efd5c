// The page checks that both engines run: every page at its window's size, looked at through
// the same in-page function, so a difference between Chromium and WebKitGTK shows as a failure.

const MAIN = { width: 1280, height: 800 };
const OVERLAY = { width: 820, height: 220 };
const TRAY = { width: 360, height: 560 };
const QUERY = "?lang=en&clean&platform=linux";

/** Each page with the element that says it has drawn. */
export const PAGES = [
  { path: `/${QUERY}#/`, ready: ".chip .chip-value", size: MAIN },
  { path: `/${QUERY}&session=live#/live`, ready: ".live-stream", size: MAIN },
  { path: `/${QUERY}#/meetings`, ready: ".meeting-list, [data-testid='meetings-list'], main h1", size: MAIN },
  { path: `/${QUERY}#/meetings/meeting-1`, ready: ".stream-toolbar select", size: MAIN },
  { path: `/${QUERY}#/meetings/meeting-1/summary`, ready: "main h1", size: MAIN },
  { path: `/${QUERY}#/glossary`, ready: ".glossary-toolbar select", size: MAIN },
  ...["account", "general", "listen", "speak", "subtitles", "records", "devices", "hotkeys", "about"].map((section) => ({
    path: `/${QUERY}#/settings/${section}`, ready: ".settings-layout h2, .settings-layout h1", size: MAIN,
  })),
  ...["permissions", "device", "languages", "try", "connect"].map((step) => ({
    path: `/${QUERY}#/onboarding?step=${step}`, ready: ".onboarding-main .step-heading", size: MAIN,
  })),
  { path: `/overlay.html${QUERY}`, ready: ".overlay-bar", size: OVERLAY },
  { path: `/tray.html${QUERY}`, ready: "[data-testid='tray-menu'] .tray-row", size: TRAY },
];

/**
 * Runs in the page; returns the problems found, as short texts. Kept free of anything newer
 * than both engines understand, since WebDriver sends it as text.
 */
export function pageProblems() {
  const problems = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""}`;
  const visible = (el) => el.getClientRects().length > 0;
  // Native controls take the engine's theme (GTK's look in WebKitGTK) unless the page draws them.
  for (const el of document.querySelectorAll("select, input[type='range']")) {
    const style = getComputedStyle(el);
    const appearance = style.appearance || style.webkitAppearance;
    if (visible(el) && appearance !== "none") problems.push(`${name(el)} keeps the native look (${appearance})`);
  }
  // A button takes the colour of where it sits, not the engine's button grey.
  const probe = document.createElement("div");
  probe.style.color = "rgb(1, 2, 3)";
  probe.appendChild(document.createElement("button"));
  document.body.appendChild(probe);
  const buttonColour = getComputedStyle(probe.firstChild).color;
  probe.remove();
  if (buttonColour !== "rgb(1, 2, 3)") problems.push(`a plain button is drawn in ${buttonColour}`);
  // Icon, label and value of a chip side by side, never on top of each other.
  for (const chip of document.querySelectorAll(".chip")) {
    const boxes = Array.from(chip.children, (c) => c.getBoundingClientRect()).filter((b) => b.width > 0);
    for (let i = 1; i < boxes.length; i++) {
      if (boxes[i].left < boxes[i - 1].right + 2) problems.push(`chip "${chip.textContent}" runs its parts together`);
    }
  }
  // A catalogue key on screen is a text the catalogue lacks.
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    if (/^[a-z][a-zA-Z]+(\.[a-zA-Z0-9]+){1,}$/.test(text) && node.parentElement && visible(node.parentElement)) problems.push(`raw key "${text}"`);
  }
  return problems;
}

/** The script both drivers evaluate: true once the page has drawn its ready element. */
export const readyScript = (selector) => `return !!document.querySelector(${JSON.stringify(selector)})`;
