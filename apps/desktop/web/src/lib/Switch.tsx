/** An on/off switch: a checkbox with the switch role, named and described by its row. */
export function Switch({ checked, onChange, labelledBy, describedBy, disabled }: {
  checked: boolean;
  onChange: (on: boolean) => void;
  labelledBy?: string;
  describedBy?: string;
  disabled?: boolean;
}) {
  return (
    <input
      type="checkbox"
      role="switch"
      className="switch"
      checked={checked}
      disabled={disabled}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      onChange={(e) => onChange(e.target.checked)}
    />
  );
}
