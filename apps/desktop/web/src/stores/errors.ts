import { translate, hasText } from "../i18n/catalog";
import { toAppError } from "../ipc/client";
import type { AppError } from "../ipc";
import { dismissNotice, pushNotice } from "./alerts";

export const TOAST_MS = 3200;

export function errorText(error: AppError): string {
  const key = `errors.${error.code}`;
  return hasText(key) ? translate(key) : translate("errors.internal");
}

/** The one error report of every page: a console line and an error notice that stays until dismissed. */
export function reportError(thrown: unknown): void {
  const error = toAppError(thrown);
  console.error(`[ui] ${error.code}: ${error.message}`);
  pushNotice({ tone: "error", text: errorText(error) });
}

export function showToast(text: string, tone = "success"): void {
  const id = pushNotice({ tone, text });
  setTimeout(() => dismissNotice(id), TOAST_MS);
}
