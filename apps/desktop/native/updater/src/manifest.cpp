/*
 * Turns the manifest's JSON into an offer in stages that each may end the reading: parse, version,
 * comparison with the running version, platform entry, then url and signature. Input that breaks a
 * required part is an error with a text, while a manifest that has nothing for this program is a
 * success with no offer. Optional members never fail the reading. Dates pass through a strict
 * reader that rewrites them into one form.
 */
#include "velm/desktop/updater/manifest.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "velm/desktop/app_config.h"

namespace velm::desktop::updater {

namespace {

// A missing member and one of another type look the same to the caller. The view points into the
// parsed document and must not outlive it.
std::optional<std::string_view> string_member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bool digits(std::string_view text, std::size_t at, std::size_t count) {
  // Checks the length itself, so callers may ask about positions past the end.
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Does no checks of its own; the range must have passed digits() first.
int number(std::string_view text, std::size_t at, std::size_t count) {
  int n = 0;
  for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// The first part that differs decides: 0.2.0 against 0.1.9 is settled by 2 > 1 and the patch is
// not looked at. Equal versions are not newer.
bool newer(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  return a.patch > b.patch;
}

}  // namespace

std::optional<std::string> normalize_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (!digits(text, 0, 4) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2) || text[13] != ':' ||
      !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2)) {
    return std::nullopt;
  }
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  // A second of 60 is let through because RFC 3339 allows leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > 31 || number(text, 11, 2) > 23 || number(text, 14, 2) > 59 ||
      number(text, 17, 2) > 60) {
    return std::nullopt;
  }
  // Date and time are copied as they stand, and a small 't' becomes 'T'.
  std::string out(text.substr(0, 10));
  out += 'T';
  out += text.substr(11, 8);
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A point must have a digit after it.
    if (end == at + 1) return std::nullopt;
    std::string_view fraction = text.substr(at + 1, end - at - 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    // ".500" becomes ".5", and ".000" leaves neither digits nor point.
    if (!fraction.empty()) out += "." + std::string(fraction);
    at = end;
  }
  const std::string_view offset = text.substr(at);
  // With the steps above, "2024-05-01T10:20:30.500+00:00" comes out as "2024-05-01T10:20:30.5Z".
  // Another offset such as "+02:00" is kept, and the time is not converted.
  if (offset == "Z" || offset == "z" || offset == "+00:00" || offset == "-00:00") {
    out += 'Z';
  } else if (offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') && digits(offset, 1, 2) &&
             offset[3] == ':' && digits(offset, 4, 2) && number(offset, 1, 2) <= 23 && number(offset, 4, 2) <= 59) {
    out += offset;
  } else {
    return std::nullopt;
  }
  return out;
}

std::expected<std::optional<commands::UpdateOffer>, std::string> read_update_manifest(
    std::string_view body, std::string_view platform, std::string_view current_version) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(body, ec);
  if (ec) return std::unexpected("the update manifest is not JSON: " + ec.message());
  const boost::json::object* object = root.if_object();
  if (object == nullptr) return std::unexpected(std::string("the update manifest is not an object"));
  const auto version_text = string_member(*object, "version");
  const auto version = version_text ? parse_semantic_version(*version_text) : std::nullopt;
  if (!version) return std::unexpected(std::string("the update manifest has no valid release version"));
  const auto current = parse_semantic_version(current_version);
  // Compared before the platform entry is read, so a faulty entry in a manifest for an old version
  // is no error. If the running version cannot be parsed, the comparison is left out and the offer
  // goes on.
  if (current && !newer(*version, *current)) return std::nullopt;
  const boost::json::value* platforms = object->if_contains("platforms");
  const boost::json::value* entry =
      platforms != nullptr && platforms->is_object() ? platforms->get_object().if_contains(platform) : nullptr;
  if (entry == nullptr) return std::nullopt;
  if (!entry->is_object()) return std::unexpected("the update manifest's entry for " + std::string(platform) + " is not an object");
  const auto url = string_member(entry->get_object(), "url");
  const auto signature = string_member(entry->get_object(), "signature");
  if (!url || !signature) {
    return std::unexpected("the update manifest's entry for " + std::string(platform) + " needs a url and a signature");
  }
  commands::UpdateOffer offer;
  // The text is kept as the manifest wrote it, since the signature check later looks for this same
  // text in the trusted comment.
  offer.update.version = std::string(*version_text);
  offer.update.notes = std::string(string_member(*object, "notes").value_or(""));
  // A date that cannot be read is dropped and the offer stays.
  if (const auto date = string_member(*object, "pub_date")) offer.update.pub_date = normalize_rfc3339(*date);
  const boost::json::value* mandatory = object->if_contains("mandatory");
  // Only a JSON true counts; the text "true" or the number 1 gives false.
  offer.update.mandatory = mandatory != nullptr && mandatory->is_bool() && mandatory->get_bool();
  offer.package_url = std::string(*url);
  offer.signature = std::string(*signature);
  return offer;
}

}  // namespace velm::desktop::updater
