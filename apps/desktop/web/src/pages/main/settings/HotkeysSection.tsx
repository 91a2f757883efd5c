import { translate } from "../../../i18n/catalog";
import type { Settings } from "../../../ipc";
import { HotkeyRecorder } from "./HotkeyRecorder";
import { Group, Row, SectionFrame } from "./layout";
import { HOTKEY_ORDER } from "./settingsModel";

export function HotkeysSection({ settings }: { settings: Settings }) {
  return (
    <SectionFrame title={translate("settings.sections.hotkeys")} description={translate("settings.hotkeys.description")}>
      <Group>
        {HOTKEY_ORDER.map((action) => (
          <Row key={action} label={translate(`settings.hotkeys.${action}`)} hint={translate(`settings.hotkeys.hints.${action}`)}>
            {({ labelId }) => <HotkeyRecorder action={action} hotkeys={settings.hotkeys} labelledBy={labelId} />}
          </Row>
        ))}
      </Group>
    </SectionFrame>
  );
}
