import { callCommand as call } from "../client";
import type * as T from "./types";

export const listGlossary = (request: T.GlossaryQuery) => call<T.GlossaryTerm[]>("listGlossary", { request });
export const upsertGlossaryTerm = (request: T.GlossaryTermInput) =>
  call<T.GlossaryTerm>("upsertGlossaryTerm", { request });
export const deleteGlossaryTerm = (id: string) => call<null>("deleteGlossaryTerm", { id });
export const importGlossaryCsv = (request: T.ImportGlossaryRequest) =>
  call<T.ImportResult>("importGlossaryCsv", { request });
