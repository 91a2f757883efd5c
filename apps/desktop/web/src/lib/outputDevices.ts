import { useCallback, useEffect, useState } from "react";
import { translate } from "../i18n/catalog";
import * as ipc from "../ipc";
import type { DeviceCheck, OutputDevice } from "../ipc";
import { editSettings } from "../stores/actions";
import { reportError } from "../stores/errors";
import { useSettings } from "../stores/hooks";

const MAC_SPEAKERS = "MacBook Pro Speakers";

export const outputDeviceName = (name: string): string =>
  name.startsWith(MAC_SPEAKERS) ? translate("channels.listen.speakers") : name;

/** The playback devices, fetched when shown, on window focus and on request. */
export function useOutputDevices() {
  const [devices, setDevices] = useState<OutputDevice[]>([]);
  const [output, setOutput] = useState<DeviceCheck | null>(null);
  const chosen = useSettings((s) => s.settings?.listenOutputDevice ?? null);

  const refresh = useCallback(() => {
    ipc.listOutputDevices().then(setDevices, reportError);
    ipc.getDeviceStatus().then((status) => setOutput(status.output), reportError);
  }, []);

  useEffect(() => {
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [refresh]);

  const systemDefault = devices.find((d) => d.isSystemDefault);
  const options: { value: string; label: string }[] = [
    {
      value: "",
      label: systemDefault
        ? translate("settings.listen.outputSystem", { name: outputDeviceName(systemDefault.name) })
        : translate("settings.listen.outputSystemPlain"),
    },
  ];
  if (chosen && !devices.some((d) => d.uid === chosen)) options.push({ value: chosen, label: translate("settings.listen.outputMissing") });
  for (const d of devices) options.push({ value: d.uid, label: outputDeviceName(d.name) });

  const pick = async (value: string) => {
    await editSettings((s) => ({ ...s, listenOutputDevice: value === "" ? null : value }));
    refresh();
  };
  return { options, value: chosen ?? "", output, pick, refresh };
}
