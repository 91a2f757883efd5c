const PATHS = {
  home: "M3 11l9-8 9 8M5 9.5V21h14V9.5",
  meetings: "M4 5h16v11H8l-4 4z",
  glossary: "M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM5 17a3 3 0 0 1 3-3h11",
  gear: "M12 9a3 3 0 1 0 0 6a3 3 0 0 0 0-6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1",
  download: "M12 3v12M7 10l5 5 5-5M4 20h16",
  swap: "M7 7h12l-3-3M17 17H5l3 3",
  chevron: "M6 9l6 6 6-6",
  more: "M5 12h.01M12 12h.01M19 12h.01",
  speaker: "M4 9h4l5-4v14l-5-4H4zM17 9a4 4 0 0 1 0 6",
  popOut: "M14 4h6v6M20 4l-8 8M18 14v6H4V6h6",
  pause: "M8 5v14M16 5v14",
  play: "M7 4l13 8-13 8z",
  stop: "M6 6h12v12H6z",
  check: "M5 12l5 5 9-10",
  subtitles: "M3 5h18v14H3zM7 11h4M13 11h4M7 15h10",
  subtitlesOff: "M3 5h18v14H3zM7 15h10M3 3l18 18",
  app: "M4 4h16v12H4zM9 20h6",
  external: "M14 4h6v6M20 4l-8 8",
  lock: "M6 11h12v9H6zM8 11V8a4 4 0 0 1 8 0v3",
  headphones: "M4 15v-3a8 8 0 0 1 16 0v3M4 15h3v5H4zM17 15h3v5h-3z",
  mic: "M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0zM5 11a7 7 0 0 0 14 0M12 18v3",
  micOff: "M9 5a3 3 0 0 1 6 0v6M5 11a7 7 0 0 0 11 5.7M12 18v3M3 3l18 18",
  monitor: "M3 4h18v12H3zM8 20h8M12 16v4",
  warning: "M12 3l10 18H2zM12 10v5M12 18v.5",
  key: "M14 10a4 4 0 1 0-4 4l1 1h2v2h2v2h3v-3z",
  info: "M12 3a9 9 0 1 0 0 18a9 9 0 0 0 0-18zM12 11v6M12 7.5v.5",
  close: "M6 6l12 12M18 6L6 18",
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
} as const;

export type IconName = keyof typeof PATHS;

/** The line icons of every page; decorative, so hidden from assistive technology. */
export function Icon({ name, size = 16 }: { name: IconName; size?: number }) {
  return (
    <svg className={`icon icon-${name}`} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={PATHS[name]} />
    </svg>
  );
}

export function ProductMark({ size = 28 }: { size?: number }) {
  return (
    <svg className="product-mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <rect width="32" height="32" rx="8" fill="var(--accent)" />
      <path d="M8 10l8 13 8-13" fill="none" stroke="#fff" strokeWidth="3" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
