import { useEffect, useRef, useState } from "react";
import { Link, NavLink, Outlet, useLocation, useNavigate } from "react-router";
import { CornerAlertCards, CriticalAlertDialog, NoticeStack } from "../../../alerts/components";
import { translate } from "../../../i18n/catalog";
import * as ipc from "../../../ipc";
import type { AccountProfile, ProviderStatus, SessionStatus } from "../../../ipc";
import { useElapsed } from "../../../lib/channels";
import { useDismiss } from "../../../lib/useDismiss";
import { isSessionActive, isUpdateMandatory, shownStatus, reportError, runAccountCommand, setAccount, useAccount, useAlerts, useSession, useUpdate } from "../../../stores";
import { Icon, ProductMark } from "../../../lib/icons";
import { serviceWarning, type ServiceWarning } from "./service";

/** How the live item shows each status: a session whose streams both failed reads as the live page's header does. */
const LIVE_ITEM: Partial<Record<SessionStatus, { label: string; dot: string }>> = {
  paused: { label: "nav.paused", dot: "idle" },
  error: { label: "status.error", dot: "error" },
};

function LiveItem() {
  const state = useSession((s) => s.state);
  const elapsed = useElapsed(state?.startedAtUnixMs);
  const look = LIVE_ITEM[shownStatus(state)] ?? { label: "nav.live", dot: "ok" };
  const label = translate(look.label);
  return (
    <NavLink to="/live" className="nav-item nav-live" title={label}>
      <span className={`dot ${look.dot}`} aria-hidden="true" />
      <span className="nav-label">{label}</span>
      {elapsed && <span className="nav-elapsed">{elapsed}</span>}
    </NavLink>
  );
}

/** Fetches the provider list on mount, on session status changes and on window focus. */
function useServiceWarning(): ServiceWarning | null {
  const [providers, setProviders] = useState<ProviderStatus[] | null>(null);
  const [fetchFailed, setFetchFailed] = useState(false);
  const state = useSession((s) => s.state);
  const alerts = useAlerts((s) => s.alerts);
  const status = state?.status;
  useEffect(() => {
    let live = true;
    const fetch = () =>
      ipc.getProviderStatus().then(
        (list) => {
          if (!live) return;
          setProviders(list);
          setFetchFailed(false);
        },
        () => {
          console.warn("[main] provider status unavailable");
          if (live) setFetchFailed(true);
        },
      );
    fetch();
    window.addEventListener("focus", fetch);
    return () => {
      live = false;
      window.removeEventListener("focus", fetch);
    };
  }, [status]);
  return serviceWarning({ providers, fetchFailed, state, alerts });
}

function UpdateBanner() {
  const update = useUpdate((s) => s.state);
  const active = useSession((s) => isSessionActive(s.state));
  const navigate = useNavigate();
  const available = update?.available;
  const install = () => ipc.installUpdate().catch(reportError);
  if (!available) return null;
  if (isUpdateMandatory(update)) {
    const ready = update?.status === "ready";
    return (
      <div className="update-banner required" role="alert">
        <Icon name="download" />
        <span>{translate("update.banner.required")}</span>
        {ready && !active ? (
          <button type="button" className="link-button" onClick={install}>{translate("update.banner.restart")}</button>
        ) : (
          <button type="button" className="link-button" onClick={() => navigate("/settings/update")}>{translate("update.banner.update")}</button>
        )}
      </div>
    );
  }
  if (update?.status !== "ready") return null;
  return (
    <div className="update-banner ready" role="status">
      <Icon name="download" />
      <span>{translate("update.banner.ready")}</span>
      {active ? (
        <span className="muted">{translate("update.banner.afterSession")}</span>
      ) : (
        <button type="button" className="link-button" onClick={install}>{translate("update.banner.restart")}</button>
      )}
    </div>
  );
}

export function initialOf(account: Pick<AccountProfile, "name" | "email">): string {
  const source = account.name.trim() || (account.email ?? "").trim();
  return source ? [...source][0].toUpperCase() : "?";
}

const failedAvatars = new Set<string>();

export function Avatar({ account, size, warning }: { account: AccountProfile | null; size: number; warning?: boolean }) {
  const [, setFailed] = useState(0);
  const url = account?.avatarUrl;
  const usable = url && !failedAvatars.has(url);
  return (
    <span className={`avatar size-${size}`} aria-hidden="true">
      {usable ? (
        <img src={url} alt="" referrerPolicy="no-referrer" draggable={false} onError={() => { failedAvatars.add(url); setFailed((n) => n + 1); }} />
      ) : (
        <span className="avatar-initial">{account ? initialOf(account) : "?"}</span>
      )}
      {warning !== undefined && <span className={`avatar-badge ${warning ? "warning" : "ok"}`} />}
    </span>
  );
}

export type SignOutPhase = "closed" | "open" | "busy";

/** Asks before signing out; it cannot be dismissed while the sign-out runs. */
export function SignOutDialog({ phase, setPhase }: { phase: SignOutPhase; setPhase: (phase: SignOutPhase) => void }) {
  if (phase === "closed") return null;
  const confirm = async () => {
    setPhase("busy");
    await runAccountCommand(() => ipc.signOut({ deleteLocalData: false }));
    setPhase("closed");
  };
  return (
    <div className="alert-scrim" onClick={() => phase === "open" && setPhase("closed")}>
      <div className="dialog signout-dialog" role="dialog" aria-modal="true" aria-labelledby="signout-title" onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === "Escape" && phase === "open" && setPhase("closed")}>
        <h2 id="signout-title">{translate("account.signOut.title")}</h2>
        <p>{translate("account.signOut.body")}</p>
        <div className="dialog-actions">
          <button type="button" className="btn" disabled={phase === "busy"} onClick={() => setPhase("closed")}>
            {translate("account.signOut.cancel")}
          </button>
          <button type="button" className="btn primary" disabled={phase === "busy"} onClick={() => void confirm()} autoFocus>
            {translate("account.signOut.confirm")}
          </button>
        </div>
      </div>
    </div>
  );
}

const refreshQuietly = () =>
  ipc.refreshAccount().then(
    () => undefined,
    () => console.warn("[account] refresh failed"),
  );

function AccountFooter({ warning }: { warning: ServiceWarning | null }) {
  const account = useAccount((s) => s.state);
  const [open, setOpen] = useState(false);
  const [signingOut, setSigningOut] = useState<SignOutPhase>("closed");
  const [retrying, setRetrying] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const navigate = useNavigate();
  const serviceText = translate(warning ? `nav.service.${warning}` : "account.status.ok");

  useDismiss(open, anchor, () => setOpen(false));
  useEffect(() => {
    if (open) void refreshQuietly();
  }, [open]);

  const profile = account?.status === "signedIn" ? account.account : null;
  const retry = () => {
    setRetrying(true);
    ipc
      .refreshAccount()
      .then(setAccount, () => console.warn("[account] refresh failed"))
      .finally(() => setRetrying(false));
  };

  return (
    <div className="account-footer">
      {profile ? (
        <div className="account-anchor" ref={anchor}>
          <button
            type="button"
            className="account-row"
            aria-haspopup="dialog"
            aria-expanded={open}
            title={open ? undefined : serviceText}
            onClick={() => setOpen((o) => !o)}
          >
            <Avatar account={profile} size={28} warning={warning !== null} />
            <span className="sr-only">{`${translate("account.row.label", { name: profile.name })} · ${serviceText}`}</span>
            <span className="account-name" aria-hidden="true">{profile.name}</span>
          </button>
          {open && (
            <div className="account-popover" role="dialog" aria-label={translate("account.popover.settings")}>
              <Avatar account={profile} size={44} />
              <div className="account-popover-name">{profile.name}</div>
              {profile.email && <div className="muted">{profile.email}</div>}
              <div className="account-service">
                <span className={`dot ${warning ? "warning" : "ok"}`} aria-hidden="true" /> {serviceText}
              </div>
              <div className="account-menu">
                <button type="button" className="menu-item" onClick={() => ipc.openAccountPage("overview").catch(reportError)}>
                  {translate("account.popover.center")}
                </button>
                <button type="button" className="menu-item" onClick={() => { setOpen(false); navigate("/settings/account"); }}>
                  {translate("account.popover.settings")}
                </button>
                <button type="button" className="menu-item" onClick={() => { setOpen(false); setSigningOut("open"); }}>
                  {translate("account.popover.signOut")}
                </button>
              </div>
            </div>
          )}
        </div>
      ) : (
        <button type="button" className="account-row offline" disabled={retrying} aria-busy={retrying} onClick={retry}>
          <Avatar account={null} size={28} warning />
          <span className="account-offline">
            <span>{translate("account.status.offline")}</span>
            <span className="muted">{translate("account.row.retry")}</span>
          </span>
        </button>
      )}
      <Link to="/settings" className="icon-button settings-gear" aria-label={translate("nav.settings")} title={translate("nav.settings")}>
        <Icon name="gear" />
      </Link>
      <SignOutDialog phase={signingOut} setPhase={setSigningOut} />
    </div>
  );
}

/** The sidebar and the content area around every main-window page but onboarding. */
export function MainShell() {
  const active = useSession((s) => isSessionActive(s.state));
  const warning = useServiceWarning();
  const location = useLocation();
  const [microphoneName, setMicrophoneName] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    ipc.getDeviceStatus().then(
      (status) => live && setMicrophoneName(status.microphone.name),
      () => console.warn("[main] device status unavailable for alert copy"),
    );
    return () => {
      live = false;
    };
  }, []);
  const meetingsActive = location.pathname === "/meetings" || location.pathname.startsWith("/meetings/");
  return (
    <div className="main-shell">
      <nav className="sidebar" aria-label={translate("nav.label")}>
        <div className="sidebar-top" data-drag-region="">
          <ProductMark />
        </div>
        {active && (
          <>
            <LiveItem />
            <hr className="nav-separator" />
          </>
        )}
        <NavLink to="/" end className="nav-item">
          <Icon name="home" /> <span className="nav-label">{translate("nav.home")}</span>
        </NavLink>
        <NavLink to="/meetings" className={() => `nav-item${meetingsActive ? " active" : ""}`} aria-current={meetingsActive ? "page" : undefined}>
          <Icon name="meetings" /> <span className="nav-label">{translate("nav.meetings")}</span>
        </NavLink>
        <NavLink to="/glossary" className="nav-item">
          <Icon name="glossary" /> <span className="nav-label">{translate("nav.glossary")}</span>
        </NavLink>
        <div className="sidebar-fill" />
        <UpdateBanner />
        <AccountFooter warning={warning} />
      </nav>
      <div className="content">
        <div className="drag-strip" data-drag-region="" />
        <div className="corner-stack">
          <CornerAlertCards />
          <NoticeStack />
        </div>
        <Outlet />
      </div>
      <CriticalAlertDialog microphoneName={microphoneName} />
    </div>
  );
}
