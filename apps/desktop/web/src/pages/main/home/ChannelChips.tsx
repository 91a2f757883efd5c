import { translate } from "../../../i18n/catalog";
import { formatShortcut } from "../../../i18n/format";
import type { ChannelState, SpeakMode } from "../../../ipc";
import { outputDeviceName, useOutputDevices } from "../../../lib/outputDevices";
import { Kbd } from "../../../lib/Template";
import { PageIcon } from "../shell/icons";
import { Menu, type MenuEntry } from "../shell/Menu";

const DEFAULT_PTT = "Alt+Space";

type ChannelChange = Partial<Pick<ChannelState, "listen" | "speakMode" | "subtitles">>;

function Chip({ icon, label, value, title, entries, onOpen, menuLabel }: { icon: "speaker" | "subtitles" | "app"; label: string; value: React.ReactNode; title: string; entries: MenuEntry[]; onOpen?: () => void; menuLabel: string }) {
  return (
    <Menu
      label={menuLabel}
      entries={entries}
      onOpen={onOpen}
      trigger={(p) => (
        <button type="button" className="chip" title={title} {...p}>
          <PageIcon name={icon} />
          <span className="chip-label">{label}</span>
          <span className="chip-value">{value}</span>
          <PageIcon name="chevron" size={12} />
        </button>
      )}
    />
  );
}

function ListenChip({ channels, onChange }: { channels: ChannelState; onChange: (c: ChannelChange) => void }) {
  const devices = useOutputDevices();
  const label = translate("channels.listen.label");
  const chosenOption = devices.options.find((o) => o.value === devices.value && o.value !== "");
  const deviceName = chosenOption?.label ?? (devices.output?.name ? outputDeviceName(devices.output.name) : translate("channels.listen.headphones"));
  const value = channels.listen ? deviceName : translate("home.chips.off");
  const entries: MenuEntry[] = [
    ...devices.options.map((o): MenuEntry => ({
      kind: "item", key: `dev-${o.value}`, label: o.label, checked: channels.listen && o.value === devices.value,
      onSelect: () => {
        if (!channels.listen) onChange({ listen: true });
        if (o.value !== devices.value) void devices.pick(o.value);
      },
    })),
    { kind: "item", key: "off", label: translate("home.chips.off"), checked: !channels.listen, onSelect: () => onChange({ listen: false }) },
  ];
  return <Chip icon="speaker" label={label} value={value} title={`${label}: ${value}`} entries={entries} onOpen={devices.refresh} menuLabel={label} />;
}

export function ChannelChips({ which, channels, hint, hotkey, onChange }: { which: "listen" | "speak" | "subtitles"; channels: ChannelState; hint: string | null; hotkey?: string; onChange: (c: ChannelChange) => void }) {
  if (hint) {
    const label = translate(`channels.${which}.label`);
    return (
      <button type="button" className="chip" disabled title={hint}>
        <span className="chip-label">{label}</span>
        <span className="chip-value">{translate("home.chips.unavailable")}</span>
      </button>
    );
  }
  if (which === "listen") return <ListenChip channels={channels} onChange={onChange} />;
  if (which === "subtitles") {
    const label = translate("channels.subtitles.label");
    const value = translate(channels.subtitles ? "home.chips.bilingual" : "home.chips.off");
    return (
      <Chip icon="subtitles" label={label} value={value} title={`${label}: ${value}`} menuLabel={label}
        entries={[
          { kind: "item", key: "on", label: translate("home.chips.bilingual"), checked: channels.subtitles, onSelect: () => onChange({ subtitles: true }) },
          { kind: "item", key: "off", label: translate("home.chips.off"), checked: !channels.subtitles, onSelect: () => onChange({ subtitles: false }) },
        ]}
      />
    );
  }
  const key = formatShortcut(hotkey ?? DEFAULT_PTT);
  const label = translate("channels.speak.label");
  const mode = channels.speakMode;
  const modeName = (m: SpeakMode) => translate(`channels.speak.modes.${m}`);
  const value = mode === "pushToTalk" ? <Kbd>{key}</Kbd> : modeName(mode);
  const titleValue = mode === "pushToTalk" ? translate("home.chips.speakHold", { key }) : modeName(mode);
  const entry = (m: SpeakMode, text: string): MenuEntry => ({ kind: "item", key: m, label: text, checked: mode === m, onSelect: () => onChange({ speakMode: m }) });
  return (
    <Chip icon="app" label={label} value={value} title={`${label}: ${titleValue}`} menuLabel={label}
      entries={[entry("pushToTalk", translate("home.chips.speakHoldMenu", { key })), entry("continuous", modeName("continuous")), entry("off", modeName("off"))]}
    />
  );
}
