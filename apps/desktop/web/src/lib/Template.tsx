import { Fragment, type ReactNode } from "react";
import { lookupText, fillPlaceholders } from "../i18n/catalog";

/**
 * A catalogue text whose placeholders become page elements ({key} as a keyboard
 * key, a strong name); pieces that are only white space are dropped.
 */
export function Template({ textKey, parts, args }: { textKey: string; parts: Record<string, ReactNode>; args?: Record<string, string | number> }) {
  const raw = lookupText(textKey);
  const text = typeof raw === "string" ? raw : textKey;
  const pieces = text.split(/(\{\w+\})/g).filter((p) => p.trim() !== "");
  return (
    <>
      {pieces.map((piece, i) => {
        const name = /^\{(\w+)\}$/.exec(piece)?.[1];
        if (name && name in parts) return <Fragment key={i}>{parts[name]}</Fragment>;
        return <Fragment key={i}>{fillPlaceholders(piece, args)}</Fragment>;
      })}
    </>
  );
}

export const Kbd = ({ children }: { children: ReactNode }) => <kbd className="kbd">{children}</kbd>;
