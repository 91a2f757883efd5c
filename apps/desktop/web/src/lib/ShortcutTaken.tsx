import { Link } from "react-router";
import { translate } from "../i18n/catalog";
import { formatShortcut } from "../i18n/format";
import type { HotkeyAction } from "../ipc";
import { useSettings } from "../stores/hooks";
import { Kbd, Template } from "./Template";

/**
 * Says which of the shortcuts a page shows another program holds, and leads to
 * Settings › Shortcuts to choose others. Nothing when all of them work.
 */
export function ShortcutTaken({ actions }: { actions: readonly HotkeyAction[] }) {
  const refused = useSettings((s) => s.refusedHotkeys);
  const hotkeys = useSettings((s) => s.settings?.hotkeys);
  const taken = actions.filter((action) => refused.includes(action));
  if (!hotkeys || taken.length === 0) return null;
  return (
    <div className="callout tone-warning shortcut-taken" role="status" data-testid="shortcut-taken">
      {taken.map((action) => (
        <p key={action}>
          <Template
            textKey="settings.hotkeys.takenNotice"
            parts={{ key: <Kbd>{formatShortcut(hotkeys[action])}</Kbd> }}
            args={{ action: translate(`settings.hotkeys.${action}`) }}
          />
        </p>
      ))}
      <p>
        <Link to="/settings/hotkeys" className="link">
          {translate("settings.hotkeys.takenChange")}
        </Link>
      </p>
    </div>
  );
}
