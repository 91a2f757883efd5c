import * as ipc from "../ipc/commands";
import { reloadDriverStatus } from "./actions";
import { addAlert, clearAlert } from "./alerts";
import { reportError } from "./errors";
import { applyLevels, applyMetrics, applySegment, applySnapshot, applyState } from "./session";
import { accountStore, setAccount, setSettings, setUpdate, settingsStore, updateStore } from "./simple";

type Unsubscribe = () => void;

/** A feed subscribes and fetches for its first user and unsubscribes after its last. */
function feed(start: () => Unsubscribe[]): () => () => void {
  let users = 0;
  let subscriptions: Unsubscribe[] = [];
  return () => {
    users += 1;
    if (users === 1) subscriptions = start();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      users -= 1;
      if (users === 0) {
        for (const unsubscribe of subscriptions) unsubscribe();
        subscriptions = [];
      }
    };
  };
}

export const retainSessionFeed = feed(() => {
  const subs = [
    ipc.onSessionState(applyState),
    ipc.onSessionSegment((payload) => applySegment(payload.segment)),
    ipc.onSessionLevels(applyLevels),
    ipc.onSessionMetrics(applyMetrics),
  ];
  ipc.getSessionSnapshot().then(applySnapshot, reportError);
  return subs;
});

export const retainAlertFeed = feed(() => {
  const subs = [ipc.onAppAlert(addAlert), ipc.onAppAlertCleared(clearAlert)];
  ipc.getActiveAlerts().then((alerts) => alerts.forEach(addAlert), reportError);
  return subs;
});

export const retainSettingsFeed = feed(() => {
  const subs = [ipc.onSettingsChanged(setSettings)];
  ipc.getSettings().then((settings) => {
    if (settingsStore.getState().settings === null) setSettings(settings);
  }, reportError);
  return subs;
});

export const retainAccountFeed = feed(() => {
  let eventCame = false;
  const subs = [
    ipc.onAccountChanged((state) => {
      eventCame = true;
      setAccount(state);
    }),
  ];
  ipc.getAccount().then((state) => {
    if (!eventCame) accountStore.setState({ state });
  }, reportError);
  return subs;
});

export const retainUpdateFeed = feed(() => {
  let eventCame = false;
  const subs = [
    ipc.onUpdateState((state) => {
      eventCame = true;
      setUpdate(state);
    }),
  ];
  ipc.getUpdateState().then((state) => {
    if (!eventCame) updateStore.setState({ state });
  }, reportError);
  void reloadDriverStatus();
  return subs;
});
