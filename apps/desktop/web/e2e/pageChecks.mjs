// The page checks that both engines run: every page at its window's size, looked at through
// the same in-page function, so a difference between Chromium and WebKitGTK shows as a failure.

const MAIN = { width: 1280, height: 800 };
/** The main window's minimum size. */
const MAIN_MIN = { width: 400, height: 600 };
const OVERLAY = { width: 820, height: 220 };
const TRAY = { width: 360, height: 560 };
const QUERY = "?lang=en&clean&platform=linux";
const LIVE = `/${QUERY}&session=live#/live`;

// Scripts that bring a page into a state worth checking; each returns once it has acted.
const click = (selector) => `document.querySelector(${JSON.stringify(selector)}).click(); return true`;
const RAISE_ALERTS = `for (const kind of ["providerFailed", "echoDetected", "speakingTooFast"]) window.__velmMock.raiseAlert(kind); return true`;
const IMPORT_ONE_TERM = `
  const input = document.querySelector(".glossary-page input[type=file]");
  const files = new DataTransfer();
  files.items.add(new File(["source,target\\nretainer,预付金\\n"], "terms.csv", { type: "text/csv" }));
  input.files = files.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  return true`;

/**
 * Each page with the element that says it has drawn; `steps` then bring it into the named
 * `state`, each a script to run and the element that says it has taken effect.
 */
export const PAGES = [
  { path: `/${QUERY}#/`, ready: ".chip .chip-value", size: MAIN },
  { path: `/${QUERY}#/`, ready: ".meeting-row .btn", size: MAIN, state: "the meeting menu open", steps: [[click(".meeting-row .btn"), "[role='menu']"]] },
  { path: LIVE, ready: ".live-stream", size: MAIN },
  { path: `/?lang=zh-CN&clean&platform=linux&session=live#/live`, ready: ".live-stream", size: MAIN },
  ...[MAIN, MAIN_MIN].flatMap((size) => [
    { path: LIVE, ready: ".live-stream", size, state: "the Speak mode menu open", steps: [[click("[data-testid='live-speak-mode']"), "[role='menu']"]] },
    { path: LIVE, ready: ".live-stream", size, state: "the playback device menu open", steps: [[click("[data-testid='live-output']"), "[role='menu']"]] },
    { path: LIVE, ready: ".live-stream", size, state: "the language picker open", steps: [[click(".language-button"), ".language-popover"], [click(".language-popover .language-select"), ".language-picker"]] },
    { path: `/${QUERY}#/meetings/meeting-1`, ready: ".stream-toolbar select", size, state: "the Export menu open", steps: [[click("[data-testid='transcript-export']"), "[role='menu']"]] },
  ]),
  { path: LIVE, ready: "[data-testid='live-more']", size: MAIN, state: "three alerts", steps: [[RAISE_ALERTS, ".alert-card + .alert-card"]] },
  { path: `/${QUERY}#/meetings`, ready: ".meeting-list, [data-testid='meetings-list'], main h1", size: MAIN },
  { path: `/${QUERY}#/meetings/meeting-1`, ready: ".stream-toolbar select", size: MAIN },
  { path: `/${QUERY}#/meetings/meeting-1/summary`, ready: "main h1", size: MAIN },
  { path: `/${QUERY}#/glossary`, ready: ".glossary-toolbar select", size: MAIN },
  { path: `/${QUERY}#/glossary`, ready: ".glossary-toolbar select", size: MAIN, state: "the import notice", steps: [[IMPORT_ONE_TERM, ".notice"]] },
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
  const box = (el) => el.getBoundingClientRect();
  const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
  // Every control the user can reach is on top where it is drawn: nothing lies over its centre but
  // an open menu or popover, or the alerts and notices of the window's corner, which are there to be on top. Controls scrolled out of their container
  // or out of the window, and those in a closed disclosure, are not judged.
  const shownWithin = (el, x, y) => {
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
    for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
      if (getComputedStyle(up).overflow === "visible") continue;
      const b = box(up);
      if (x < b.left || x > b.right || y < b.top || y > b.bottom) return false;
    }
    return true;
  };
  const controls = "button, a[href], input:not([type='hidden']), select, textarea, [role='switch'], [role='tab'], [role^='menuitem']";
  for (const el of document.querySelectorAll(controls)) {
    const b = box(el);
    const style = getComputedStyle(el);
    if (b.width < 4 || b.height < 4 || style.visibility === "hidden" || style.pointerEvents === "none") continue;
    const closed = el.closest("details:not([open])");
    if (closed && !closed.querySelector("summary")?.contains(el)) continue;
    const x = b.left + b.width / 2;
    const y = b.top + b.height / 2;
    if (!shownWithin(el, x, y)) continue;
    const hit = document.elementFromPoint(x, y);
    if (hit && hit !== el && !el.contains(hit) && !hit.closest("[role='menu'], [role='dialog'], .corner-stack")) problems.push(`${name(el)} "${el.textContent.trim().slice(0, 30)}" is covered by ${name(hit)}`);
  }
  // A menu or popover opens inside the window, and a menu's items inside the menu.
  for (const popup of document.querySelectorAll("[role='menu'], [role='dialog']")) {
    const p = box(popup);
    if (visible(popup) && (p.left < 0 || p.top < 0 || p.right > innerWidth || p.bottom > innerHeight)) problems.push(`${popup.getAttribute("role")} "${popup.getAttribute("aria-label")}" runs out of the window`);
  }
  // It is laid out at its own width, then placed: lines that wrapped to its button's box and a
  // menu pressed against the window's edge are both signs of a popup measured where it was not.
  const EDGE = 8;
  for (const popup of document.querySelectorAll("[role='menu'], [role='dialog']")) {
    const p = box(popup);
    const roomy = p.width <= innerWidth - 2 * EDGE && p.height <= innerHeight - 2 * EDGE;
    if (visible(popup) && roomy && (p.left < EDGE - 0.5 || p.top < EDGE - 0.5 || p.right > innerWidth - EDGE + 0.5 || p.bottom > innerHeight - EDGE + 0.5)) problems.push(`${popup.getAttribute("role")} "${popup.getAttribute("aria-label")}" touches the window's edge`);
  }
  for (const part of document.querySelectorAll("[role^='menuitem'] .tag, [role^='menuitem'] kbd")) {
    if (visible(part) && part.getClientRects().length > 1) problems.push(`"${part.textContent.trim()}" breaks over two lines in its menu item`);
  }
  for (const menu of document.querySelectorAll("[role='menu']")) {
    const m = box(menu);
    for (const item of menu.querySelectorAll("[role^='menuitem']")) {
      const i = box(item);
      if (i.left < m.left - 0.5 || i.right > m.right + 0.5 || i.top < m.top - 0.5 || i.bottom > m.bottom + 0.5) problems.push(`menu item "${item.textContent.trim()}" sticks out of its menu`);
    }
  }
  // A switch is drawn by the page and looks different on and off; it never lies over its label.
  for (const sw of document.querySelectorAll("[role='switch']")) {
    if (!visible(sw)) continue;
    const style = getComputedStyle(sw);
    const twin = sw.cloneNode(false);
    twin.checked = !sw.checked;
    twin.setAttribute("aria-checked", String(!sw.checked));
    sw.after(twin);
    const same = getComputedStyle(twin).backgroundColor === style.backgroundColor;
    twin.remove();
    if ((style.appearance || style.webkitAppearance) !== "none" || same) problems.push(`switch ${name(sw)} looks the same on and off`);
    const label = sw.closest("label") ?? document.getElementById(sw.getAttribute("aria-labelledby") ?? "");
    if (label) {
      const text = document.createRange();
      for (const node of label.childNodes) {
        if (node === sw || node.contains?.(sw) || !node.textContent.trim()) continue;
        text.selectNodeContents(node);
        if (Array.from(text.getClientRects()).some((r) => overlaps(r, box(sw)))) problems.push(`switch ${name(sw)} lies over its label`);
      }
    }
  }
  // A button named only by its label (an icon button) is never squeezed narrower than it is tall.
  for (const button of document.querySelectorAll("button[aria-label]")) {
    const b = box(button);
    if (visible(button) && b.height > 0 && b.width < 0.8 * b.height) problems.push(`button "${button.getAttribute("aria-label")}" is squeezed to ${Math.round(b.width)} px`);
  }
  // An arrow that opens a list keeps a gap from the text before it.
  for (const arrow of document.querySelectorAll(".chevron")) {
    const before = arrow.previousSibling;
    if (!before || !visible(arrow)) continue;
    const range = document.createRange();
    range.selectNodeContents(before);
    const rects = Array.from(range.getClientRects());
    if (rects.length > 0 && box(arrow).left - rects[rects.length - 1].right < 3) problems.push(`"${before.textContent.trim()}" runs into its arrow`);
  }
  // An arrow that leads on (›) ends the line of its text; it never wraps to a line of its own.
  const lineRects = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return Array.from(range.getClientRects()).filter((r) => r.width > 0);
  };
  for (const control of document.querySelectorAll("button, a[href], [role^='menuitem']")) {
    if (!visible(control)) continue;
    const texts = [];
    const walk = document.createTreeWalker(control, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) if (node.textContent.trim()) texts.push(node);
    const last = texts[texts.length - 1];
    if (!last || !last.textContent.trim().endsWith("›")) continue;
    const arrow = lineRects(last).pop();
    const before = last.textContent.trim() === "›" ? lineRects(texts[texts.length - 2] ?? last).pop() : null;
    if (arrow && before && arrow.top >= before.bottom - 0.5) problems.push(`the arrow of "${control.textContent.trim()}" wraps to a line of its own`);
  }
  // A heading with a link or button beside it (a title row) keeps each on one line.
  for (const heading of document.querySelectorAll("h1, h2, h3")) {
    const row = heading.parentElement;
    if (!row || !visible(heading) || !getComputedStyle(row).display.includes("flex")) continue;
    const beside = Array.from(row.children).filter((c) => c !== heading && c.matches("a[href], button") && visible(c));
    for (const part of beside.length > 0 ? [heading, ...beside] : []) {
      if (new Set(lineRects(part).map((r) => Math.round(r.top))).size > 1) problems.push(`"${part.textContent.trim()}" breaks over two lines in its title row`);
    }
  }
  // A table's header row is drawn alike across its width: no cell of it has a border or
  // background of its own that notches the row.
  for (const row of document.querySelectorAll("thead tr")) {
    const looks = new Set(Array.from(row.cells, (cell) => {
      const style = getComputedStyle(cell);
      const border = parseFloat(style.borderTopWidth) > 0 ? `${style.borderTopWidth} ${style.borderTopColor}` : "none";
      return `${border} ${style.backgroundColor}`;
    }));
    if (visible(row) && looks.size > 1) problems.push(`the header row of table "${row.closest("table").getAttribute("aria-label")}" is drawn unevenly`);
  }
  // Alerts and notices lie above the page: showing them never moves it.
  for (const stack of document.querySelectorAll(".corner-stack")) {
    const page = stack.nextElementSibling;
    if (!page || !visible(stack)) continue;
    const shownTop = box(page).top;
    stack.style.display = "none";
    const hiddenTop = box(page).top;
    stack.style.display = "";
    if (Math.abs(shownTop - hiddenTop) > 0.5) problems.push(`the alerts and notices push the page down ${Math.round(shownTop - hiddenTop)} px`);
  }
  // Nothing blurs what lies behind a window on X11: there the subtitle bar is opaque, so text
  // behind it never runs through the lines.
  const bar = document.querySelector("html.platform-linux .overlay-bar");
  if (bar) {
    const alpha = getComputedStyle(bar).backgroundColor.match(/rgba\([^)]*,\s*([\d.]+)\)/);
    if (alpha && Number(alpha[1]) < 0.97) problems.push(`the subtitle bar lets the window behind show through (alpha ${alpha[1]})`);
    // Its corners cannot be see-through either: rounded, they show the window's light background.
    if (parseFloat(getComputedStyle(bar).borderTopLeftRadius) > 0) problems.push("the subtitle bar rounds corners that the window cannot leave see-through");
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
