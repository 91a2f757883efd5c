/*
 * Reads shortcut texts such as `Ctrl+Shift+A` into modifier flags and one key name. parse_shortcut
 * cuts the text at each plus sign, tries every part first as a modifier and then as a key, and
 * stops at the first part that fits neither. Different spellings end in one form, so shortcuts can
 * be compared by value. usable_shortcut then decides whether a parsed shortcut has enough
 * modifiers to be taken globally.
 */
#include "velm/velm-commands/shortcuts.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "ascii.h"

namespace velm::commands {

namespace {

// The cast matters: std::isspace is undefined for a negative char, which a byte of non-ASCII text
// can be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

struct Name {
  std::string_view text;
  std::uint8_t flag;
};
// Several spellings share a flag, so `Option+A` and `Alt+A` parse to the same shortcut. Case is
// ignored when they are looked up.
constexpr std::array<Name, 10> kModifiers = {{{"alt", modifier::alt},
                                            {"option", modifier::alt},
                                            {"ctrl", modifier::ctrl},
                                            {"control", modifier::ctrl},
                                            {"shift", modifier::shift},
                                            {"super", modifier::super},
                                            {"meta", modifier::super},
                                            {"win", modifier::super},
                                            {"cmd", modifier::super},
                                            {"command", modifier::super}}};

// Named keys, with the spellings accepted for each (the first is canonical).
constexpr std::array<std::array<std::string_view, 2>, 15> kNamedKeys = {{{"Space", ""},
                                                                      {"Tab", ""},
                                                                      {"Enter", "Return"},
                                                                      {"Escape", "Esc"},
                                                                      {"Backspace", ""},
                                                                      {"Delete", "Del"},
                                                                      {"Insert", ""},
                                                                      {"Home", ""},
                                                                      {"End", ""},
                                                                      {"PageUp", ""},
                                                                      {"PageDown", ""},
                                                                      {"Up", "ArrowUp"},
                                                                      {"Down", "ArrowDown"},
                                                                      {"Left", "ArrowLeft"},
                                                                      {"Right", "ArrowRight"}}};
// The plus sign cannot be a key, since parse_shortcut cuts the text there.
constexpr std::string_view kPunctuation = ",./;'[]-=`";

std::optional<std::uint8_t> modifier_of(std::string_view token) {
  for (const Name& m : kModifiers) {
    if (ascii_iequals(token, m.text)) return m.flag;
  }
  return std::nullopt;
}

// Returns the canonical spelling: `a` gives `A`, `esc` gives `Escape`. The token must not be
// empty, because its first character is read; parse_shortcut has refused empty parts by then.
std::optional<std::string> key_of(std::string_view token) {
  if (token.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(token.front());
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (kPunctuation.find(token.front()) != std::string_view::npos) return std::string(token);
    return std::nullopt;
  }
  // One-character tokens have returned above, so at least one digit follows the F here, and at
  // most two. That is why std::stoi can neither fail nor overflow.
  if ((token.front() == 'F' || token.front() == 'f') && token.size() <= 3 &&
      std::all_of(token.begin() + 1, token.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    const int n = std::stoi(std::string(token.substr(1)));
    // `F1` to `F24` pass; `F0`, `F25` and a leading zero as in `F05` do not.
    if (n < 1 || n > 24 || token[1] == '0') return std::nullopt;
    // Appended, not "F" + text: GCC 12 reports that form as an overlapping copy.
    std::string key = "F";
    key += std::to_string(n);
    return key;
  }
  for (const auto& names : kNamedKeys) {
    for (std::string_view name : names) {
      if (!name.empty() && ascii_iequals(token, name)) return std::string(names[0]);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  std::string_view rest = text;
  while (true) {
    const std::size_t plus = rest.find('+');
    // Without a further plus sign, `plus` is npos and substr takes the whole rest, so the last
    // part needs no case of its own.
    const std::string_view token = trim(rest.substr(0, plus));
    // Catches an empty text, `Ctrl++A`, and `Ctrl+`, where the rest after the plus sign is empty.
    if (token.empty()) return std::unexpected("empty part in shortcut `" + std::string(text) + "`");
    // Checked before the part is read, so a key must come last: `A+Ctrl` fails just as `A+B` does.
    if (have_key) return std::unexpected("key before the end of shortcut `" + std::string(text) + "`");
    if (const auto flag = modifier_of(token)) {
      // Flags are merged, so order and repeats do not matter. `Ctrl+Shift+a` collects ctrl, then
      // shift, then sets the key `A`.
      shortcut.modifiers |= *flag;
    } else if (auto key = key_of(token)) {
      shortcut.key = std::move(*key);
      have_key = true;
    } else {
      return std::unexpected("unknown key `" + std::string(token) + "`");
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!have_key) return std::unexpected("no key in shortcut `" + std::string(text) + "`");
  return shortcut;
}

// Shift alone is not enough, or `Shift+A` would take a capital letter away from typing. A bare
// `F5` is refused too. The parse result is tested first, so a failed one gives false without being
// read.
bool usable_shortcut(const std::expected<Shortcut, std::string>& parsed) {
  return parsed && (parsed->modifiers & (modifier::alt | modifier::ctrl | modifier::super)) != 0;
}

}  // namespace velm::commands
