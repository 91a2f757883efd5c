import { callCommand as call, listenEvent, subscription as on } from "../client";
import { eventNames } from "../names";
import type * as T from "./types";

export const showMainWindow = (route?: string | null) => call<null>("showMainWindow", { route: route ?? null });
export const setTrayMenu = (request: T.TrayMenu) => call<null>("setTrayMenu", { request });
export const quitApp = () => call<null>("quitApp");
export const logUiError = (line: string) => call<null>("logUiError", { line });

export const onAppNavigate = on<string>("appNavigate");
export const onTraySelected = on<string>("traySelected");
export const onTrayOpening = (handler: () => void) => listenEvent(eventNames.trayOpening, () => handler());
