/*
 * Holds secrets in a map in memory under one lock, with a switchable failure for store, load and
 * remove. While fail_with has set an error, those three return it and leave the entries unchanged;
 * peek and entry_count still read the real contents.
 */
#include "velm/velm-platform/keyring.h"

namespace velm::platform {

namespace {
std::pair<std::string, std::string> key_of(std::string_view service, std::string_view user) {
  // Kept as a pair, not joined, so that "a" with "bc" and "ab" with "c" remain different keys.
  return {std::string(service), std::string(user)};
}
}  // namespace

std::expected<void, KeyringError> FakeKeyring::store(std::string_view service, std::string_view user,
                                                     std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  // Storing again under the same key replaces the earlier secret.
  entries_[key_of(service, user)] = std::string(secret);
  return {};
}

std::expected<std::optional<std::string>, KeyringError> FakeKeyring::load(std::string_view service,
                                                                          std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = entries_.find(key_of(service, user));
  // A missing entry is a success with an empty optional, so callers can tell it from a keyring
  // error.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<bool, KeyringError> FakeKeyring::remove(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return entries_.erase(key_of(service, user)) > 0;
}

void FakeKeyring::fail_with(std::optional<KeyringError> error) {
  std::lock_guard lock(mutex_);
  // Passing nullopt ends the failure.
  failure_ = std::move(error);
}

std::optional<std::string> FakeKeyring::peek(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key_of(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeKeyring::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace velm::platform
