// minisign signatures (Ed25519, whole-file and pre-hashed forms) checked
// against one public key.
//
//   auto key = read_minisign_public_key(key_file_text);
//   auto ok = verify_minisign(*key, package, signature_file_text, "0.2.0");
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velm::desktop::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key file's text ("untrusted comment: ..." then the Base64 key line),
// or its Base64 line alone.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view text);

struct MinisignSignature {
  bool prehashed = false;  // the message signed is the BLAKE2b-512 of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// The four lines of a signature file.
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);

// Checks `data` against `signature_text` and `key`, and that the trusted
// comment names `version` as a word of its own.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view data,
                                                 std::string_view signature_text, std::string_view version);

}  // namespace velm::desktop::updater
