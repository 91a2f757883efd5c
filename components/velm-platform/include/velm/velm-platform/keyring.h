// The credential store: one secret per (service, user) entry of the user's
// login keyring. Each call blocks (it talks to the keyring over the session
// bus): run it on the blocking pool.
//
//   auto keyring = make_secret_service_keyring();
//   if (auto stored = keyring->store("io.velmora.desktop", "account.token", token); !stored)
//     log(stored.error().text);
//
// The layer never keeps a secret in a plain file; the fake keeps it in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velm::platform {

enum class KeyringErrorKind : std::uint8_t {
  unavailable,  // no keyring service, or the keyring is locked
  failure,      // the keyring refused or failed the call
};

struct KeyringError {
  KeyringErrorKind kind = KeyringErrorKind::failure;
  std::string text;  // the keyring's own description; never holds the secret
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Writes the entry's secret, replacing an earlier one in place.
  virtual std::expected<void, KeyringError> store(std::string_view service, std::string_view user,
                                                  std::string_view secret) = 0;
  // The entry's secret, unchanged; none when there is no such entry.
  virtual std::expected<std::optional<std::string>, KeyringError> load(std::string_view service,
                                                                       std::string_view user) = 0;
  // Removes the entry; false when there was none.
  virtual std::expected<bool, KeyringError> remove(std::string_view service, std::string_view user) = 0;
};

// The Secret Service of the session bus (GNOME Keyring, KWallet), through
// libsecret. A locked default keyring is reported as unavailable: the layer
// never raises an unlock prompt.
std::shared_ptr<Keyring> make_secret_service_keyring();

// In memory, for tests: scripted to be unavailable or to fail.
class FakeKeyring final : public Keyring {
 public:
  std::expected<void, KeyringError> store(std::string_view service, std::string_view user,
                                          std::string_view secret) override;
  std::expected<std::optional<std::string>, KeyringError> load(std::string_view service,
                                                               std::string_view user) override;
  std::expected<bool, KeyringError> remove(std::string_view service, std::string_view user) override;

  // Every later call fails with `error`; none: calls work again.
  void fail_with(std::optional<KeyringError> error);
  // The stored secret, read past the scripted failure.
  std::optional<std::string> peek(std::string_view service, std::string_view user) const;
  std::size_t entry_count() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<KeyringError> failure_;
};

}  // namespace velm::platform
