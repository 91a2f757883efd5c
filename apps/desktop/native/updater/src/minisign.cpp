/*
 * Decides whether a package was signed by the holder of one key and for one version. The key and
 * signature texts are taken apart line by line, Base64-decoded and accepted only at their exact
 * lengths. The check then goes from the key id to the package signature, on to the signature over
 * the trusted comment, and last to the version named in that comment. The first step that fails
 * returns its text.
 */
#include "velm/desktop/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace velm::desktop::updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // sodium_init gives 0 on the first start, 1 when already started and -1 on failure. The static
  // runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Room for three bytes per four characters plus a rest: the 56 characters of a key line get 45
  // bytes and use 42.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line;
}

// Splits off the first line of `text`.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without a line break the rest of the text is the line and nothing remains. Further calls
  // return empty lines, which the readers' prefix and length tests refuse, so a cut-off file ends
  // in an error.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return strip_line_end(line);
}

// '.', '-' and '+' belong to a word so that a longer version is not taken for a shorter one inside
// it.
bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+' || c == '_';
}

// Whether `version` stands in `comment` with no word character on either side.
bool names_version(std::string_view comment, std::string_view version) {
  if (version.empty()) return false;
  // For "0.2.0", the comment "velm 0.2.0" matches, while "10.2.0" fails on the '1' before it and
  // "0.2.0-rc1" on the '-' after it. The search moves on by one character, so a failed place does
  // not hide a later match.
  for (std::size_t at = comment.find(version); at != std::string_view::npos; at = comment.find(version, at + 1)) {
    const std::size_t after = at + version.size();
    const bool open_before = at == 0 || !word_char(comment[at - 1]);
    const bool open_after = after == comment.size() || !word_char(comment[after]);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text) {
  std::string_view rest = text;
  std::string_view line = next_line(rest);
  if (line.starts_with(kUntrusted)) line = next_line(rest);
  const auto bytes = base64_decode(line);
  // 42 bytes are two for the algorithm, eight for the key id and 32 for the key.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected(std::string("the public key is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  std::string_view rest = text;
  if (!next_line(rest).starts_with(kUntrusted)) return std::unexpected(std::string("the signature has no comment line"));
  const auto signature = base64_decode(next_line(rest));
  // 74 bytes are two for the algorithm, eight for the key id and 64 for the signature. "Ed" signs
  // the file itself and "ED" its hash.
  if (!signature || signature->size() != 74 || (*signature)[0] != 'E' ||
      ((*signature)[1] != 'd' && (*signature)[1] != 'D')) {
    return std::unexpected(std::string("the signature is not a minisign Ed25519 signature"));
  }
  const std::string_view trusted = next_line(rest);
  if (!trusted.starts_with(kTrusted)) return std::unexpected(std::string("the signature has no trusted comment"));
  const auto global = base64_decode(next_line(rest));
  if (!global || global->size() != 64) return std::unexpected(std::string("the trusted comment is not signed"));
  MinisignSignature parsed;
  parsed.prehashed = (*signature)[1] == 'D';
  std::copy_n(signature->begin() + 2, 8, parsed.key_id.begin());
  std::copy_n(signature->begin() + 10, 64, parsed.signature.begin());
  parsed.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, parsed.global_signature.begin());
  return parsed;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                 std::string_view signature_text, std::string_view version) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  auto signature = read_minisign_signature(signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Gives a clearer text for a wrong key; the proof itself comes from the signature checks below.
  if (signature->key_id != key.key_id) return std::unexpected(std::string("the package is signed with another key"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (signature->prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // No key is passed and the full 64 bytes are asked for, which matches the hash that minisign
    // signs.
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature->signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("the package signature does not match"));
  // The signed message is the 64 signature bytes followed by the comment without its prefix.
  // Including the signature ties the comment to this package, so one from another signature file
  // does not fit.
  std::vector<unsigned char> global(signature->signature.begin(), signature->signature.end());
  global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return std::unexpected(std::string("the trusted comment signature does not match"));
  }
  // Comes last because the comment means something only once its signature holds. Without this
  // step a correctly signed 0.1.0 package would pass when offered as 0.2.0.
  if (!names_version(signature->trusted_comment, version)) {
    return std::unexpected("the signature does not name version " + std::string(version));
  }
  return {};
}

}  // namespace velm::desktop::updater
