import { translate } from "../i18n/catalog";
import type { Segment } from "../ipc";

/** Distinct speaker ids in order of first appearance. */
export function speakerOrder(segments: readonly Segment[]): string[] {
  const order: string[] = [];
  for (const s of segments) {
    const id = s.speaker?.id;
    if (id && !order.includes(id)) order.push(id);
  }
  return order;
}

export function speakerLabel(segment: Segment, order: readonly string[], youLabel: string = translate("session.you")): string {
  if (segment.stream === "me") return youLabel;
  if (segment.speaker?.label) return segment.speaker.label;
  const at = segment.speaker?.id ? order.indexOf(segment.speaker.id) : -1;
  return translate("session.speakerFallback", { n: at >= 0 ? at + 1 : 1 });
}
