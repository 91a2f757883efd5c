import { normalizeUiLanguage, translate, UI_LANGUAGES } from "../../../i18n/catalog";
import type { Settings } from "../../../ipc";
import { editSettings } from "../../../stores/actions";
import { Group, Row, SectionFrame } from "./layout";
import { LanguageField } from "./LanguageField";

export function GeneralSection({ settings }: { settings: Settings }) {
  return (
    <SectionFrame title={translate("settings.sections.general")} description={translate("settings.general.description")}>
      <Group title={translate("settings.general.languagesGroup")}>
        {(["mine", "theirs"] as const).map((side) => (
          <Row key={side} label={translate(`settings.general.${side}`)} hint={translate(`settings.general.${side}Hint`)}>
            {({ labelId }) => (
              <LanguageField
                label={translate(`settings.general.${side}`)}
                labelId={labelId}
                value={settings.languages[side]}
                align="end"
                onPick={(code) => void editSettings((s) => ({ ...s, languages: { ...s.languages, [side]: code } }))}
              />
            )}
          </Row>
        ))}
      </Group>
      <Group title={translate("settings.general.interfaceGroup")}>
        <Row label={translate("settings.general.uiLanguage")}>
          {({ labelId }) => (
            <select aria-labelledby={labelId} value={normalizeUiLanguage(settings.uiLanguage)} onChange={(e) => void editSettings((s) => ({ ...s, uiLanguage: e.target.value }))}>
              {UI_LANGUAGES.map((code) => (
                <option key={code} value={code} lang={code}>
                  {translate(`uiLanguages.${code}`)}
                </option>
              ))}
            </select>
          )}
        </Row>
      </Group>
    </SectionFrame>
  );
}
