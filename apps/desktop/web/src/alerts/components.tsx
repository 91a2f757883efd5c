import { useEffect, useRef, useSyncExternalStore } from "react";
import { translate } from "../i18n/catalog";
import { formatShortcut } from "../i18n/format";
import type { Alert } from "../ipc";
import { Kbd, Template } from "../lib/Template";
import { actOnAlert } from "../stores/actions";
import { dismissNotice } from "../stores/alerts";
import { useAlerts, useSettings } from "../stores/hooks";
import { Icon } from "../lib/icons";
import { meetingSideFailed, presentAlert, type AlertPresentation } from "./present";

function PushToTalkHint() {
  const shortcut = useSettings((s) => s.settings?.hotkeys.pushToTalk ?? "Alt+Space");
  return (
    <p className="alert-ptt">
      <Template textKey="channels.speak.holdToSpeak" parts={{ key: <Kbd>{formatShortcut(shortcut)}</Kbd> }} />
    </p>
  );
}

const FOCUSABLE = "button:not([disabled]), input:not([disabled]), select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

/** The first critical alert, as a modal dialog that only an action (or dismiss, when offered) closes. */
export function CriticalAlertDialog({ microphoneName }: { microphoneName?: string | null }) {
  const alerts = useAlerts((s) => s.alerts);
  const themFailed = meetingSideFailed(alerts);
  const found = alerts
    .map((alert) => ({ alert, p: presentAlert(alert, { microphoneName, meetingSideFailed: themFailed }) }))
    .find((x) => x.p.critical);
  if (!found) return null;
  return <CriticalDialog key={found.alert.id} alert={found.alert} p={found.p} />;
}

function CriticalDialog({ alert, p }: { alert: Alert; p: AlertPresentation }) {
  const ref = useRef<HTMLDivElement>(null);
  const offersDismiss = p.actions.some((a) => a.id === "dismiss");

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    ref.current?.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    return () => previous?.focus?.();
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const dialog = ref.current;
      if (!dialog) return;
      if (event.key === "Escape") {
        event.stopPropagation();
        event.preventDefault();
        if (offersDismiss) void actOnAlert(alert, "dismiss");
      } else if (event.key === "Tab") {
        const items = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
        event.preventDefault();
        items[next].focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => document.removeEventListener("keydown", onKey, true);
  }, [alert, offersDismiss]);

  const onScrimDown = (event: React.PointerEvent) => {
    if (event.target === event.currentTarget && offersDismiss) void actOnAlert(alert, "dismiss");
  };
  const stacked = p.actions.length >= 3;
  const titleId = `alert-title-${alert.id}`;
  const bodyId = `alert-body-${alert.id}`;
  return (
    <div className="alert-scrim" onPointerDown={onScrimDown}>
      <div ref={ref} className={`alert-dialog tone-${p.tone}`} role="alertdialog" aria-modal="true" aria-labelledby={titleId} aria-describedby={bodyId}>
        <div className="alert-dialog-lead">
          <span className="alert-badge">
            <Icon name={p.icon} size={18} />
          </span>
          <div>
            <h2 id={titleId}>{p.title}</h2>
            <p id={bodyId}>{p.body}</p>
          </div>
        </div>
        {p.pushToTalkHint && <PushToTalkHint />}
        <div className={stacked ? "alert-actions stacked" : "alert-actions row"}>
          {p.actions.map((a, i) => (
            <button
              type="button"
              key={a.id}
              data-action={a.id}
              className={a.primary ? "btn primary" : stacked && i >= 2 ? "btn ghost" : "btn secondary"}
              onClick={() => void actOnAlert(alert, a.id)}
            >
              {a.label}
            </button>
          ))}
        </div>
        {p.footnote && <p className="alert-footnote">{p.footnote}</p>}
      </div>
    </div>
  );
}

export function AlertCard({ alert, microphoneName }: { alert: Alert; microphoneName?: string | null }) {
  const themFailed = useAlerts((s) => meetingSideFailed(s.alerts));
  const p = presentAlert(alert, { microphoneName, meetingSideFailed: themFailed });
  return (
    <div className={`alert-card tone-${p.tone}`} role={alert.severity === "error" ? "alert" : "status"} data-alert-id={alert.id} data-kind={alert.kind.kind}>
      <div className="alert-card-lead">
        <Icon name={p.icon} />
        <div className="alert-card-text">
          <div className="alert-card-title">
            <strong>{p.title}</strong>
            {p.meta && <span className="alert-meta">{p.meta}</span>}
          </div>
          <p className="alert-card-body">{p.body}</p>
          {p.pushToTalkHint && <PushToTalkHint />}
          {p.footnote && <p className="alert-footnote">{p.footnote}</p>}
        </div>
      </div>
      <div className="alert-card-actions">
        {p.actions.map((a) => (
          <button type="button" key={a.id} data-action={a.id} className={a.primary ? "btn secondary accent" : "btn ghost"} onClick={() => void actOnAlert(alert, a.id)}>
            {a.label}
          </button>
        ))}
      </div>
    </div>
  );
}

const newestTwo = (alerts: Alert[]) => alerts.slice(-2).reverse();

/** The overlay has no dialog, so critical alerts show here too. */
export function OverlayAlertCards() {
  const alerts = useAlerts((s) => s.alerts);
  if (alerts.length === 0) return null;
  return (
    <div className="overlay-alerts">
      {newestTwo(alerts).map((a) => (
        <AlertCard key={a.id} alert={a} />
      ))}
    </div>
  );
}

function currentRoute(): string {
  const hash = window.location.hash.replace(/^#/, "");
  return hash === "" ? "/" : hash;
}
const subscribeHash = (notify: () => void) => {
  window.addEventListener("hashchange", notify);
  return () => window.removeEventListener("hashchange", notify);
};

export function CornerAlertCards() {
  const alerts = useAlerts((s) => s.alerts);
  const route = useSyncExternalStore(subscribeHash, currentRoute);
  const shown = newestTwo(alerts.filter((a) => !presentAlert(a).critical));
  if (route === "/" || shown.length === 0) return null;
  return (
    <div className="corner-alerts">
      {shown.map((a) => (
        <AlertCard key={a.id} alert={a} />
      ))}
    </div>
  );
}

export function NoticeStack({ placement = "corner" }: { placement?: "corner" | "inline" }) {
  const notices = useAlerts((s) => s.notices);
  if (notices.length === 0) return null;
  const icon = (tone: string) => (tone === "success" || tone === "info" ? "info" : "warning");
  return (
    <div className={`notice-stack ${placement}`}>
      {notices.map((n) => (
        <div key={n.id} className={`notice tone-${n.tone}`} role={n.tone === "error" ? "alert" : "status"} data-notice-id={n.id}>
          <Icon name={icon(n.tone)} />
          <span className="notice-text">{n.text}</span>
          <button type="button" className="icon-button" aria-label={translate("common.close")} onClick={() => dismissNotice(n.id)}>
            <Icon name="close" />
          </button>
        </div>
      ))}
    </div>
  );
}

