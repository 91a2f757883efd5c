/** The search box of a list page. */
export function SearchField({ label, placeholder, value, onChange, narrow = false }: {
  label: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  narrow?: boolean;
}) {
  return (
    <input
      type="search"
      className={narrow ? "search-field narrow" : "search-field"}
      aria-label={label}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
