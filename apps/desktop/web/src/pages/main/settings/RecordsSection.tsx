import { translate } from "../../../i18n/catalog";
import type { Settings } from "../../../ipc";
import { Switch } from "../../../lib/Switch";
import { editSettings } from "../../../stores/actions";
import { Group, Row, SectionFrame } from "./layout";

/** What is kept after a meeting: the transcripts and the polishing of final lines, the two settings behind this section. */
export function RecordsSection({ settings }: { settings: Settings }) {
  return (
    <SectionFrame title={translate("settings.sections.records")} description={translate("settings.records.description")}>
      <Group title={translate("settings.records.recordsGroup")}>
        <Row label={translate("settings.records.saveTranscripts")} hint={translate("settings.records.saveTranscriptsHint")}>
          {({ labelId, hintId }) => (
            <Switch labelledBy={labelId} describedBy={hintId} checked={settings.saveTranscripts} onChange={(on) => void editSettings((s) => ({ ...s, saveTranscripts: on }))} />
          )}
        </Row>
      </Group>
      <Group title={translate("settings.records.summaryGroup")}>
        <Row label={translate("settings.records.polish")} hint={translate("settings.records.polishHint")}>
          {({ labelId, hintId }) => (
            <Switch labelledBy={labelId} describedBy={hintId} checked={settings.polishEnabled} onChange={(on) => void editSettings((s) => ({ ...s, polishEnabled: on }))} />
          )}
        </Row>
      </Group>
    </SectionFrame>
  );
}
