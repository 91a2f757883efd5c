import type { Alert, ProviderStatus, SessionSnapshot } from "../../../ipc";

export type ServiceWarning = "notConfigured" | "failed" | "reconnecting" | "unknown";

export interface ServiceInputs {
  providers: ProviderStatus[] | null;
  fetchFailed: boolean;
  state: SessionSnapshot | null;
  alerts: readonly Alert[];
}

const UNSUPPORTED = "provider.unsupported";

/** The most pressing problem with the translation service, or null when none shows. */
export function serviceWarning({ providers, fetchFailed, state, alerts }: ServiceInputs): ServiceWarning | null {
  const kinds = new Set(
    alerts.filter((a) => !(a.kind.kind === "providerFailed" && a.kind.code === UNSUPPORTED)).map((a) => a.kind.kind),
  );
  if (kinds.has("providerNotConfigured") || (providers !== null && !providers.some((p) => p.configured))) return "notConfigured";
  const failed = (side: "them" | "me") => state?.[side].status === "failed" && state[side].lastError?.code !== UNSUPPORTED;
  if (failed("them") || failed("me") || kinds.has("providerFailed")) return "failed";
  if (state?.them.status === "reconnecting" || state?.me.status === "reconnecting") return "reconnecting";
  if (fetchFailed) return "unknown";
  return null;
}
