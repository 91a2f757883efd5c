import { callCommand as call, subscription as on } from "../client";
import type * as T from "./types";

export const getAccount = () => call<T.AccountState>("getAccount");
export const signIn = () => call<T.AccountState>("signIn");
export const cancelSignIn = () => call<T.AccountState>("cancelSignIn");
export const signOut = (request: T.SignOutRequest) => call<T.AccountState>("signOut", { request });
export const refreshAccount = () => call<T.AccountState>("refreshAccount");
export const openAccountPage = (page: string) => call<null>("openAccountPage", { page });

export const onAccountChanged = on<T.AccountState>("accountChanged");
