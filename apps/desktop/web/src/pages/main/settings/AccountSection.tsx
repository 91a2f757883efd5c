import { useState } from "react";
import { translate } from "../../../i18n/catalog";
import { useAccount } from "../../../stores/hooks";
import { Avatar, SignOutDialog, type SignOutPhase } from "../shell/MainShell";
import { Group, Row, SectionFrame } from "./layout";

export function AccountSection() {
  const account = useAccount((s) => s.state?.account ?? null);
  const [signingOut, setSigningOut] = useState<SignOutPhase>("closed");
  if (!account) return null;
  const first = account.signInMethods[0];
  const method = !first || first === "email" ? translate("account.settings.methodEmail") : first[0].toUpperCase() + first.slice(1);
  return (
    <SectionFrame title={translate("settings.sections.account")}>
      <Group>
        <div className="settings-row identity-row">
          <Avatar account={account} size={44} />
          <div className="row-text">
            <strong className="row-label" title={account.name}>
              {account.name}
            </strong>
            <span className="row-hint">
              {account.email ? `${account.email} · ` : ""}
              {translate("account.settings.signedInWith", { method })}
            </span>
          </div>
          <div className="row-control">
            <button type="button" className="btn small" onClick={() => setSigningOut("open")}>
              {translate("account.settings.signOut")}
            </button>
          </div>
        </div>
      </Group>
      <Group title={translate("account.settings.serviceTitle")}>
        <Row label={translate("account.settings.serviceStatus")} hint={translate("account.settings.serviceProvided")}>
          {() => (
            <span className="status-text">
              <span className="dot ok" aria-hidden="true" /> {translate("account.settings.serviceOk")}
            </span>
          )}
        </Row>
      </Group>
      <SignOutDialog phase={signingOut} setPhase={setSigningOut} />
    </SectionFrame>
  );
}
