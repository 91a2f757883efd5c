import { useEffect } from "react";
import { createHashRouter, RouterProvider } from "react-router";
import { onAppNavigate } from "../../ipc";
import { PreviewStage } from "../../preview/PreviewStage";
import { settingsStore, useAccount } from "../../stores";
import { mainRoutes } from "./routes";
import { startSessionRouteFollower } from "./shell/follower";
import { rememberedEndedPage, rememberRoute } from "./shell/routeHistory";
import { SignInGate } from "./shell/SignInGate";

// One router for the page's whole life, so signing out and in again resumes where the user was.
let router: ReturnType<typeof createHashRouter> | null = null;
function mainRouter() {
  router ??= createHashRouter(mainRoutes);
  return router;
}

/** Wires the router to the route history, the program's navigation requests and the session. */
function startRouting(r: ReturnType<typeof createHashRouter>): () => void {
  const navigate = (to: string, replace = false) => void r.navigate(to, { replace });
  const unsubscribe = r.subscribe((state) => rememberRoute(state.location.pathname, state.location.search));
  const { pathname, search } = r.state.location;
  const ended = rememberedEndedPage();
  if (ended && pathname === "/") navigate(ended, true);
  else rememberRoute(pathname, search);

  const unlisten = onAppNavigate((route) => navigate(route, r.state.location.pathname === "/live"));
  const stopFollower = startSessionRouteFollower(() => r.state.location.pathname, (to) => navigate(to));
  const redirectToOnboarding = () => {
    const done = settingsStore.getState().settings?.onboardingDone;
    if (done === false && !r.state.location.pathname.startsWith("/onboarding")) navigate("/onboarding");
  };
  redirectToOnboarding();
  const unsubscribeSettings = settingsStore.subscribe(redirectToOnboarding);
  const unsubscribeOnboarding = r.subscribe(redirectToOnboarding);
  return () => {
    unsubscribe();
    unlisten();
    stopFollower();
    unsubscribeSettings();
    unsubscribeOnboarding();
  };
}

/** The main window: a blank surface while the account loads, the sign-in screen, or the application. */
export function MainPage() {
  const account = useAccount((s) => s.state);
  const r = mainRouter();
  useEffect(() => startRouting(r), [r]);
  let content;
  if (!account || account.status === "loading") content = <div className="window-blank" data-drag-region="" />;
  else if (account.status === "signedOut" || account.status === "waiting") content = <SignInGate account={account} />;
  else content = <RouterProvider router={r} />;
  return <PreviewStage kind="main">{content}</PreviewStage>;
}
