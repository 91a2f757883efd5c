/*
 * Looks up and prints provider credentials and network settings, and decides which provider kinds
 * can be tried. The describe functions print credential key names without their values, and the
 * proxy URL passes through the password redaction first. The check for a configured kind rests on
 * which keys are present, not on what they hold.
 */
#include "velm/velm-providers/credentials.h"

#include <array>
#include <initializer_list>
#include <span>

#include "kit/describe.h"

namespace velm::providers {

// The pointer refers into the stored map, so it is valid only while that entry exists; null means
// the key is absent.
const std::string* ProviderCredentials::find(std::string_view key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void ProviderCredentials::describe(std::string& out) const {
  out += "ProviderCredentials { fields: [";
  bool first = true;
  for (const auto& [key, value] : values_) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
  }
  out += "] }";
}

std::string redact_url_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // Searching backwards from the end of the authority finds the last @, so a password that itself
  // contains @ is covered whole.
  const std::size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::size_t colon = url.find(':', authority);
  // In u@host:80 the first colon belongs to the port and lies after the @, so there is no password
  // to replace. In u:pw@host:80 it precedes the @, and only pw is replaced.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, colon + 1));
  out += "<redacted>";
  out += url.substr(at);
  return out;
}

void NetConfig::describe(std::string& out) const {
  out += "NetConfig { https_proxy: ";
  if (https_proxy) {
    out += "Some(";
    append_quoted(out, redact_url_password(*https_proxy));
    out += ')';
  } else {
    out += "None";
  }
  out += ", aoq: ";
  append_optional_handle(out, aoq.get());
  out += ", managed: ";
  append_optional_handle(out, managed.get());
  out += " }";
}

bool credentials_configured(ProviderKind kind, const ProviderCredentials& credentials) {
  using Alternative = std::initializer_list<std::string_view>;
  auto has_all = [&](Alternative keys) {
    for (std::string_view key : keys) {
      if (!credentials.contains(key)) return false;
    }
    return true;
  };
  switch (kind) {
    case ProviderKind::openai:
    case ProviderKind::gemini: return has_all({"apiKey"});
    case ProviderKind::qwen: return has_all({"apiKey"}) || has_all({"managed"});
    case ProviderKind::seed: return has_all({"apiKey"}) || has_all({"appId", "accessToken"});
    case ProviderKind::mock: return true;
  }
  // Reached by a kind without a case above, which counts as not configured.
  return false;
}

}  // namespace velm::providers
