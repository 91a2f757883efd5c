/*
 * Builds the parts of a page's Content-Security-Policy: hash sources for inline scripts and the
 * final policy text. compose_page_csp reads the default-src list out of the base policy and
 * appends a script-src that repeats it, followed by the hashes and nonces.
 */
#include "velm/desktop/csp.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace velm::desktop {
namespace {

// The source list of one directive of a policy ("a; b c; d"), empty when the
// directive is absent.
std::string_view directive_sources(std::string_view policy, std::string_view name) {
  while (!policy.empty()) {
    const std::size_t end = policy.find(';');
    std::string_view directive = policy.substr(0, end);
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    // For a blank directive the search gives npos, and the min turns that into its full size,
    // which remove_prefix can take.
    directive.remove_prefix(std::min(directive.find_first_not_of(' '), directive.size()));
    // The name must end here, so that "script-src" does not match "script-src-elem".
    if (directive.starts_with(name) &&
        (directive.size() == name.size() || directive[name.size()] == ' ')) {
      directive.remove_prefix(name.size());
      directive.remove_prefix(std::min(directive.find_first_not_of(' '), directive.size()));
      return directive;
    }
  }
  return {};
}

}  // namespace

std::string csp_sha256_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  // For the 32-byte digest this is 4 * 11 + 1 = 45: 44 base64 characters and the null that
  // EVP_EncodeBlock adds but does not count in its result.
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  std::string source = "'sha256-";
  source.append(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length));
  source += '\'';
  return source;
}

// Browsers ignore default-src for scripts once script-src exists, hence the repeated sources. They
// also keep the first of two equal directives, so the policy must not have a script-src already.
// "default-src 'self'" with one hash H gives "default-src 'self'; script-src 'self' H".
std::string compose_page_csp(std::string_view policy, std::span<const std::string_view> hashes,
                             std::span<const std::string_view> nonces) {
  std::string out(policy);
  out += "; script-src";
  if (const std::string_view fallback = directive_sources(policy, "default-src"); !fallback.empty()) {
    out += ' ';
    out += fallback;
  }
  for (const std::string_view hash : hashes) {
    out += ' ';
    out += hash;
  }
  for (const std::string_view nonce : nonces) {
    out += " 'nonce-";
    out += nonce;
    out += '\'';
  }
  return out;
}

}  // namespace velm::desktop
