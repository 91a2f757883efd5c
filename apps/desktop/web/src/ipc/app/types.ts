// The tray menu as data.

export interface TrayMenuItem {
  id?: string;
  kind?: string;
  text?: string;
  enabled?: boolean;
  checked?: boolean | null;
  accelerator?: string | null;
  items?: TrayMenuItem[];
  [extra: string]: unknown;
}

export interface TrayMenu {
  items: TrayMenuItem[];
  [extra: string]: unknown;
}
