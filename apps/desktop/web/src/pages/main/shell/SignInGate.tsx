import { useEffect, useRef, useState } from "react";
import { translate } from "../../../i18n/catalog";
import * as ipc from "../../../ipc";
import type { AccountState } from "../../../ipc";
import { Template } from "../../../lib/Template";
import { NoticeStack } from "../../../alerts/components";
import { runAccountCommand } from "../../../stores";
import { Icon, ProductMark } from "../../../lib/icons";

const COPIED_MS = 1600;

const ERROR_KEYS: Record<NonNullable<AccountState["signInError"]>, string> = {
  expired: "account.signIn.errorExpired",
  cancelled: "account.signIn.errorCancelled",
  network: "account.signIn.errorNetwork",
  server: "account.signIn.errorServer",
};

function siteHost(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

/** The callout of a sign-in that failed: what went wrong and what to do. */
function SignInError({ error }: { error: NonNullable<AccountState["signInError"]> }) {
  return (
    <div className="callout tone-error" role="alert">
      <strong>{translate(ERROR_KEYS[error])}</strong>
      <p>{translate(`${ERROR_KEYS[error]}Hint`)}</p>
    </div>
  );
}

function WaitingView({ signIn, error }: { signIn: NonNullable<AccountState["signIn"]>; error: AccountState["signInError"] }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const link = useRef<HTMLInputElement>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const host = siteHost(signIn.url);
  const copy = () => {
    navigator.clipboard.writeText(signIn.url).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {
        console.warn("[account] clipboard unavailable");
        // Selected, the link is ready for the user's own copy.
        link.current?.focus();
        link.current?.select();
      },
    );
  };
  return (
    <>
      <h1>{translate("account.signIn.waitingTitle")}</h1>
      <p className="signin-lead">{translate("account.signIn.waitingLead", { host })}</p>
      <p className="signin-code">
        <span className="sr-only">{translate("account.signIn.codeLabel")} {signIn.confirmationCode}</span>
        <span aria-hidden="true">
          {[...signIn.confirmationCode].map((ch, i) =>
            ch === "-" ? <span key={i} className="signin-code-gap" /> : <span key={i} className="signin-code-char">{ch}</span>,
          )}
        </span>
      </p>
      {error ? (
        <SignInError error={error} />
      ) : (
        <p className="signin-status" role="status">
          <span className="spinner" aria-hidden="true" /> {translate("account.signIn.waiting")}
        </p>
      )}
      <div className="signin-actions">
        <button type="button" className="btn" onClick={() => void runAccountCommand(ipc.signIn)}>
          {translate("account.signIn.reopen")}
        </button>
        <button type="button" className="btn" onClick={copy}>
          {copied ? translate("account.signIn.copied") : translate("account.signIn.copyLink")}
        </button>
        <button type="button" className="btn ghost" onClick={() => void runAccountCommand(ipc.cancelSignIn)}>
          {translate("account.signIn.cancel")}
        </button>
      </div>
      {host && <p className="signin-host"><Icon name="lock" size={12} /> {host}</p>}
      {/* Where no browser opens, the user opens the link by hand. */}
      <label className="signin-link">
        <span>{translate("account.signIn.linkHint")}</span>
        <input ref={link} type="text" readOnly value={signIn.url} aria-label={translate("account.signIn.link")} onFocus={(e) => e.currentTarget.select()} />
      </label>
    </>
  );
}

function SignInView({ account }: { account: AccountState }) {
  const reason = account.signedOutReason;
  const again = reason === "replaced" || reason === "revoked";
  const lead = reason === "replaced" ? "account.signIn.replacedLead" : reason === "revoked" ? "account.signIn.revokedLead" : "account.signIn.lead";
  return (
    <>
      <h1>{translate(again ? "account.signIn.againTitle" : "account.signIn.title")}</h1>
      <p className="signin-lead">{translate(lead)}</p>
      {again && (
        <div className="callout tone-warning">
          <strong>{translate("account.signIn.notYouTitle")}</strong>
          <p>{translate("account.signIn.notYouBody")}</p>
        </div>
      )}
      {account.signInError && <SignInError error={account.signInError} />}
      <button type="button" className="btn primary large" onClick={() => void runAccountCommand(ipc.signIn)}>
        {translate("account.signIn.button")} <Icon name="external" size={14} />
      </button>
      <p className="signin-ways">{translate("account.signIn.ways")}</p>
    </>
  );
}

/** The screen shown while nobody is signed in, or while the browser sign-in is under way. */
export function SignInGate({ account }: { account: AccountState }) {
  const waiting = account.status === "waiting" && account.signIn !== null;
  return (
    <div className="signin-gate">
      <div className="titlebar" data-drag-region="" />
      <main className="signin-card">
        <ProductMark size={56} />
        {waiting ? <WaitingView signIn={account.signIn!} error={account.signInError} /> : <SignInView account={account} />}
        <NoticeStack placement="inline" />
      </main>
      <p className="signin-legal">
        <Template
          textKey="account.signIn.legal"
          parts={{
            terms: (
              <button type="button" className="link-button" onClick={() => ipc.openAccountPage("terms").catch(console.error)}>
                {translate("account.signIn.terms")}
              </button>
            ),
            privacy: (
              <button type="button" className="link-button" onClick={() => ipc.openAccountPage("privacy").catch(console.error)}>
                {translate("account.signIn.privacy")}
              </button>
            ),
          }}
        />
      </p>
    </div>
  );
}
