// The user script that gives every page of ours `window.__VELM_INTERNALS__`
// (the interface of apps/desktop/web/src/ipc/shell.ts) over the script
// message handler "velm". Calls resolve or reject with what the program sent;
// window events arrive through `__emit`, which the shell calls with the
// event name and the payload as JSON text, for the events the page has told
// it that it listens to.
#pragma once

#include <string_view>

namespace velm::desktop::gtk {

inline constexpr std::string_view bridge_handler_name = "velm";

inline constexpr std::string_view bridge_script = R"JS((() => {
  "use strict";
  if (window.__VELM_INTERNALS__ || window.top !== window) return;
  const channel = window.webkit.messageHandlers.velm;
  const post = (message) => channel.postMessage(JSON.stringify(message)).then((text) => {
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  });
  const windowOp = (op, a, b) => post({ kind: "window", op, a, b });
  // Per event name: its handlers, and the shell's registration of the page
  // as a listener, made for the first handler and dropped after the last.
  const listeners = new Map();
  const internals = {
    platform: "linux",
    invoke: (command, args) => post({ kind: "invoke", command, args: args ?? {} }),
    listen(event, handler) {
      event = String(event);
      let entries = listeners.get(event);
      if (!entries) {
        entries = { handlers: new Set(), registered: post({ kind: "listen", event }) };
        listeners.set(event, entries);
      }
      const entry = { handler };
      entries.handlers.add(entry);
      // True when the last handler went.
      const drop = () => {
        if (!entries.handlers.delete(entry) || entries.handlers.size > 0) return false;
        if (listeners.get(event) === entries) listeners.delete(event);
        return true;
      };
      const unlisten = () => { if (drop()) post({ kind: "unlisten", event }).catch(() => {}); };
      // Resolves once the shell sends the page this event.
      return entries.registered.then(() => unlisten, (error) => { drop(); throw error; });
    },
    window: Object.freeze({
      scaleFactor: () => windowOp("scaleFactor"),
      outerPosition: () => windowOp("outerPosition"),
      outerSize: () => windowOp("outerSize"),
      setSize: (width, height) => windowOp("setSize", width, height),
      setPosition: (x, y) => windowOp("setPosition", x, y),
    }),
    __emit(event, payloadText) {
      const entries = listeners.get(event);
      if (!entries) return;
      const payload = JSON.parse(payloadText);
      for (const { handler } of [...entries.handlers]) {
        try { handler(payload); } catch (error) { console.error("[ipc] event handler failed", event, error); }
      }
    },
  };
  Object.defineProperty(window, "__VELM_INTERNALS__", { value: Object.freeze(internals) });
  // Drag regions move the window; a double click on one toggles maximize.
  const dragRegion = (event) => event.button === 0 && event.target instanceof Element &&
    event.target.closest("[data-drag-region]") && !event.target.closest("[data-no-drag]");
  window.addEventListener("mousedown", (event) => {
    if (event.detail === 1 && dragRegion(event)) windowOp("startDragging").catch(() => {});
  });
  window.addEventListener("dblclick", (event) => {
    if (dragRegion(event)) windowOp("toggleMaximize").catch(() => {});
  });
})();
)JS";

}  // namespace velm::desktop::gtk
