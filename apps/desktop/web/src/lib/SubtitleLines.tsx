import { useMemo } from "react";
import { useSession } from "../stores/hooks";
import { segmentPieces } from "./pieces";
import { speakerLabel, speakerOrder } from "./speakers";

/** The newest subtitle lines with their settled, still-changing and glossary pieces. */
export function SubtitleLines({ limit }: { limit: number }) {
  const segments = useSession((s) => s.segments);
  const stableLength = useSession((s) => s.stableLength);
  const order = useMemo(() => speakerOrder(segments), [segments]);
  const shown = segments.slice(-limit);
  return (
    <ol className="subtitle-lines" aria-live="polite">
      {shown.map((segment) => (
        <li key={segment.id} className={`line line-${segment.stream}`} data-segment-id={segment.id}>
          <span className="line-speaker">{speakerLabel(segment, order)}</span>
          <span className="line-source">{segment.sourceText}</span>
          <span className="line-target" data-stability={segment.stability} data-polished={segment.polishedTarget !== null}>
            {segmentPieces(segment, stableLength).map((p) => (
              <span
                key={p.start}
                className={[p.termId ? "piece-term" : "", p.changing ? "piece-changing" : ""].join(" ").trim() || undefined}
                data-term-id={p.termId ?? undefined}
              >
                {p.text}
              </span>
            ))}
          </span>
        </li>
      ))}
    </ol>
  );
}
