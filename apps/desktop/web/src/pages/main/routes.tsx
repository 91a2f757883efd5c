import { Navigate, type RouteObject } from "react-router";
import { MainShell } from "./shell/MainShell";
import { HomePage } from "./home/HomePage";
import { LivePage } from "./live/LivePage";
import { MeetingEndedPage } from "./ended/MeetingEndedPage";
import { MeetingsPage } from "./meetings/MeetingsPage";
import { TranscriptPage } from "./transcript/TranscriptPage";
import { GlossaryPage } from "./glossary/GlossaryPage";
import { SettingsPage } from "./settings/SettingsPage";
import { OnboardingPage } from "./onboarding/OnboardingPage";
import { QuitHeldPage } from "./quit/QuitHeldPage";

/** The main window's pages; everything but onboarding sits inside the shell with its sidebar. */
export const mainRoutes: RouteObject[] = [
  {
    path: "/",
    element: <MainShell />,
    children: [
      { index: true, element: <HomePage /> },
      { path: "live", element: <LivePage /> },
      { path: "meetings", element: <MeetingsPage /> },
      { path: "meetings/:id", element: <TranscriptPage /> },
      { path: "meetings/:id/ended", element: <MeetingEndedPage mode="ended" /> },
      { path: "meetings/:id/summary", element: <MeetingEndedPage mode="summary" /> },
      { path: "glossary", element: <GlossaryPage /> },
      { path: "settings", element: <SettingsPage /> },
      { path: "settings/:section", element: <SettingsPage /> },
      { path: "quit", element: <QuitHeldPage /> },
      { path: "*", element: <Navigate to="/" replace /> },
    ],
  },
  { path: "/onboarding", element: <OnboardingPage /> },
];
