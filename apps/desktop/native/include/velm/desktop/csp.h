#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velm::desktop {

// "'sha256-" + standard Base64 of the SHA-256 of the bytes + "'": the source
// that lets one script run under the page's content-security policy.
std::string csp_sha256_source(std::span<const std::uint8_t> bytes);

// The policy sent with one page: the configured policy followed by a
// `script-src` directive holding the sources of `default-src` (so the
// page's own module scripts still load), the page's script hashes and one
// "'nonce-...'" source per script the shell injects itself.
std::string compose_page_csp(std::string_view policy, std::span<const std::string_view> hashes,
                             std::span<const std::string_view> nonces);

}  // namespace velm::desktop
