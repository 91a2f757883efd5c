import type { AlertIcon } from "./present";

const PATHS: Record<AlertIcon | "info" | "close", string> = {
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  micOff: "M9 5a3 3 0 0 1 6 0v6M5 11a7 7 0 0 0 11 5.7M12 18v3M3 3l18 18",
  headphones: "M4 15v-3a8 8 0 0 1 16 0v3M4 15h3v5H4zM17 15h3v5h-3z",
  mic: "M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0zM5 11a7 7 0 0 0 14 0M12 18v3",
  warning: "M12 3l10 18H2zM12 10v5M12 18v.5",
  key: "M14 10a4 4 0 1 0-4 4l1 1h2v2h2v2h3v-3z",
  info: "M12 3a9 9 0 1 0 0 18a9 9 0 0 0 0-18zM12 11v6M12 7.5v.5",
  close: "M6 6l12 12M18 6L6 18",
};

export function Icon({ name, size = 16 }: { name: keyof typeof PATHS; size?: number }) {
  return (
    <svg className={`icon icon-${name}`} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={PATHS[name]} />
    </svg>
  );
}
