import { useEffect, useRef } from "react";
import { Link, Navigate, useParams } from "react-router";
import { translate } from "../../../i18n/catalog";
import { useSettings } from "../../../stores/hooks";
import { backTarget } from "../shell/routeHistory";
import { GeneralSection } from "./GeneralSection";
import { ListenSection } from "./ListenSection";
import { RecordsSection } from "./RecordsSection";
import { SpeakSection } from "./SpeakSection";
import { SubtitlesSection } from "./SubtitlesSection";
import { resolveSettingsSection, SETTINGS_GROUPS, type SettingsSection } from "./settingsModel";
import { AboutSection } from "./AboutSection";
import { AccountSection } from "./AccountSection";
import { DevicesSection } from "./DevicesSection";
import { HotkeysSection } from "./HotkeysSection";
import "../meetings/history.css";

export function SettingsPage() {
  const section = resolveSettingsSection(useParams().section);
  const settings = useSettings((s) => s.settings);
  const top = useRef<HTMLDivElement>(null);

  // The page is the content area's scroller; a new section starts at its top.
  useEffect(() => {
    top.current?.scrollTo({ top: 0 });
  }, [section]);

  if (section === "glossary") return <Navigate to="/glossary" replace />;

  return (
    <div className="page history-page settings-page" ref={top}>
      <Link to={backTarget("/settings")} className="back-link">
        ← {translate("common.back")}
      </Link>
      <div className="settings-layout">
        <nav className="settings-nav" aria-label={translate("settings.navLabel")}>
          {SETTINGS_GROUPS.map(({ group, items }) => (
            <div key={group} className="settings-nav-group">
              <h2 className="nav-group-label" id={`settings-group-${group}`}>
                {translate(`settings.groups.${group}`)}
              </h2>
              <ul aria-labelledby={`settings-group-${group}`}>
                {items.map((item) => (
                  <li key={item}>
                    {item === "glossary" ? (
                      <Link to="/glossary">
                        {translate("settings.sections.glossary")} <span aria-hidden="true">↗</span>
                      </Link>
                    ) : (
                      <Link to={`/settings/${item}`} replace aria-current={section === item ? "page" : undefined}>
                        {translate(`settings.sections.${item}`)}
                      </Link>
                    )}
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </nav>
        <div className="settings-content">
          {settings ? <Section key={section} section={section} /> : <p className="muted">{translate("common.loading")}</p>}
        </div>
      </div>
    </div>
  );
}

function Section({ section }: { section: SettingsSection }) {
  const settings = useSettings((s) => s.settings);
  if (!settings) return null;
  switch (section) {
    case "account":
      return <AccountSection />;
    case "general":
      return <GeneralSection settings={settings} />;
    case "listen":
      return <ListenSection settings={settings} />;
    case "speak":
      return <SpeakSection settings={settings} />;
    case "subtitles":
      return <SubtitlesSection settings={settings} />;
    case "records":
      return <RecordsSection settings={settings} />;
    case "devices":
      return <DevicesSection />;
    case "hotkeys":
      return <HotkeysSection settings={settings} />;
    case "about":
      return <AboutSection />;
  }
}
