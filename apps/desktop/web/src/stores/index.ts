export * from "./session";
export * from "./alerts";
export * from "./simple";
export * from "./errors";
export * from "./actions";
export * from "./feeds";
export * from "./hooks";
export * from "./accessibility";
