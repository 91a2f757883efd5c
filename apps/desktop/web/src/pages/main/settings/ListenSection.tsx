import { translate } from "../../../i18n/catalog";
import type { Settings } from "../../../ipc";
import { useOutputDevices } from "../../../lib/outputDevices";
import { Switch } from "../../../lib/Switch";
import { editSettings } from "../../../stores/actions";
import { Group, Row, SectionFrame } from "./layout";
import { deviceCheckText } from "./DevicesSection";

export function ListenSection({ settings }: { settings: Settings }) {
  const devices = useOutputDevices();
  const volume = settings.defaultChannels.originalVolumePercent;
  const now = devices.output ? deviceCheckText(devices.output) : translate("settings.devices.checking");
  return (
    <SectionFrame title={translate("settings.sections.listen")} description={translate("settings.listen.description")}>
      <Group title={translate("settings.listen.defaultsGroup")}>
        <Row label={translate("settings.listen.enable")} hint={translate("settings.listen.enableHint")}>
          {({ labelId, hintId }) => (
            <Switch
              labelledBy={labelId}
              describedBy={hintId}
              checked={settings.defaultChannels.listen}
              onChange={(on) => void editSettings((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, listen: on } }))}
            />
          )}
        </Row>
        <Row label={translate("settings.listen.originalVolume")} hint={translate("settings.listen.originalVolumeHint")}>
          {({ labelId, hintId }) => (
            <span className="slider-control">
              <input
                type="range"
                className="slider w180"
                min={0}
                max={100}
                step={1}
                aria-labelledby={labelId}
                aria-describedby={hintId}
                value={volume}
                onChange={(e) => {
                  const percent = Number(e.target.value);
                  void editSettings((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, originalVolumePercent: percent } }));
                }}
              />
              <span className="mono slider-value">{volume}%</span>
            </span>
          )}
        </Row>
      </Group>
      <Group title={translate("settings.listen.voiceGroup")}>
        <Row label={translate("settings.listen.originalVoice")} hint={translate("settings.listen.originalVoiceHint")}>
          {({ labelId, hintId }) => (
            <Switch labelledBy={labelId} describedBy={hintId} checked={settings.listenOriginalVoice} onChange={(on) => void editSettings((s) => ({ ...s, listenOriginalVoice: on }))} />
          )}
        </Row>
      </Group>
      <Group title={translate("settings.listen.deviceGroup")}>
        <Row label={translate("settings.listen.output")} hint={`${translate("settings.listen.outputHint")} ${translate("settings.listen.outputNow", { status: now })}`}>
          {({ labelId, hintId }) => (
            <select
              aria-labelledby={labelId}
              aria-describedby={hintId}
              value={devices.value}
              onFocus={devices.refresh}
              onPointerDown={devices.refresh}
              onChange={(e) => void devices.pick(e.target.value)}
            >
              {devices.options.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          )}
        </Row>
      </Group>
    </SectionFrame>
  );
}
