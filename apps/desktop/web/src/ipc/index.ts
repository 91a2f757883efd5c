// The IPC client's whole surface: the runtime, the command and event tables, and every
// family's records, typed commands and event subscriptions.
export * from "./runtime";
export * from "./names";
export * from "./client";
export * from "./session/types";
export * from "./session/commands";
export * from "./devices/types";
export * from "./devices/commands";
export * from "./meetings/types";
export * from "./meetings/commands";
export * from "./glossary/types";
export * from "./glossary/commands";
export * from "./settings/types";
export * from "./settings/commands";
export * from "./account/types";
export * from "./account/commands";
export * from "./updates/types";
export * from "./updates/commands";
export * from "./app/types";
export * from "./app/commands";
