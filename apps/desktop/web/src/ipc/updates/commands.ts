import { callCommand as call, subscription as on } from "../client";
import type * as T from "./types";

export const getUpdateState = () => call<T.UpdateState>("getUpdateState");
export const checkForUpdates = () => call<T.UpdateState>("checkForUpdates");
export const installUpdate = () => call<null>("installUpdate");

export const onUpdateState = on<T.UpdateState>("updateState");
