import type { SessionStatus } from "../../../ipc";
import { sessionStore } from "../../../stores";
import { startSystemLineRecorder } from "../live/systemLines";

export const RETURN_HOME_MS = 400;

const isActiveStatus = (status: SessionStatus): boolean => status === "starting" || status === "live" || status === "paused";

/**
 * Moves the main window with the session: to the live page when a session starts on Home,
 * back Home shortly after it ends unless the program sent the meeting's ended page first or the
 * next session started.
 */
export function startSessionRouteFollower(pathname: () => string, navigate: (to: string) => void): () => void {
  let previous: SessionStatus | null = sessionStore.getState().state?.status ?? null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const unsubscribe = sessionStore.subscribe((s) => {
    const status = s.state?.status ?? null;
    if (status === null || status === previous) return;
    const before = previous;
    previous = status;
    if (before === null) return;
    if (!isActiveStatus(before) && isActiveStatus(status)) {
      // A session that starts again before the return home (a restart) keeps the live page.
      cancel();
      if (pathname() === "/") navigate("/live");
    } else if ((isActiveStatus(before) || before === "stopping") && status === "idle" && pathname() === "/live") {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        if (pathname() === "/live") navigate("/");
      }, RETURN_HOME_MS);
    }
  });
  const stopRecorder = startSystemLineRecorder();
  return () => {
    unsubscribe();
    cancel();
    stopRecorder();
  };
}
