/*
 * Stores, reads and deletes secrets in the desktop's default Secret Service keyring through
 * libsecret's blocking calls. Each operation first passes require_unlocked_keyring, then gives the
 * service and user name as the two schema attributes, so the pair used to store an entry is the
 * pair that finds or deletes it. Failures come back as a KeyringError: unavailable when the check
 * beforehand fails, failure when the operation itself does. The class keeps no state, so each call
 * asks the keyring anew.
 */
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "velm/velm-platform/keyring.h"

namespace velm::platform {

namespace {

// The entries of this program: the service and user name identify one.
const SecretSchema* credential_schema() {
  // Static because callers get only its address. The entry with a null name ends the attribute
  // list.
  static const SecretSchema schema = {
      "io.velmora.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Consumes the GError: the message is copied into the result before the error is freed, so callers
// must not touch it afterwards. A null error is allowed and yields the fallback text.
KeyringError take_error(GError* error, KeyringErrorKind kind, const char* fallback) {
  KeyringError out{kind, error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return out;
}

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Fails unless the default keyring exists and is unlocked. Checked before
// each call because libsecret would otherwise raise an unlock prompt, which
// has no window to show on and would hold the calling thread.
std::expected<void, KeyringError> require_unlocked_keyring() {
  GError* error = nullptr;
  std::unique_ptr<SecretService, GObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service) return std::unexpected(take_error(error, KeyringErrorKind::unavailable, "no secret service"));
  std::unique_ptr<SecretCollection, GObjectUnref> keyring(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  // A null collection without an error means that no keyring has the default alias; the fallback
  // text then becomes the message.
  if (!keyring) return std::unexpected(take_error(error, KeyringErrorKind::unavailable, "no default keyring"));
  if (secret_collection_get_locked(keyring.get())) {
    return std::unexpected(KeyringError{KeyringErrorKind::unavailable, "the keyring is locked"});
  }
  return {};
}

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<void, KeyringError> store(std::string_view service, std::string_view user,
                                          std::string_view secret) override {
    if (auto ready = require_unlocked_keyring(); !ready) return std::unexpected(ready.error());
    // libsecret wants NUL-terminated strings, which a string_view does not promise. The label is
    // only for display and takes no part in lookups.
    const std::string s(service), u(user), label = s + " " + u;
    // Binary, so that any text is kept byte for byte, NUL bytes included.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // Attributes go in as name and value pairs closed by a nullptr. An entry with the same pair is
    // updated, not duplicated.
    gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                    value, nullptr, &error, "service", s.c_str(), "user",
                                                    u.c_str(), nullptr);
    // Released before the result is tested, so the failure path does not leak it.
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_error(error, KeyringErrorKind::failure, "store failed"));
    return {};
  }

  std::expected<std::optional<std::string>, KeyringError> load(std::string_view service,
                                                               std::string_view user) override {
    if (auto ready = require_unlocked_keyring(); !ready) return std::unexpected(ready.error());
    const std::string s(service), u(user);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                            s.c_str(), "user", u.c_str(), nullptr);
    // A null value means either a failed lookup or no such entry, and only the error tells them
    // apart, so it is tested first.
    if (error) return std::unexpected(take_error(error, KeyringErrorKind::failure, "lookup failed"));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // The bytes belong to the value, so they are copied, by length, before it is released.
    std::string secret(data, length);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<bool, KeyringError> remove(std::string_view service, std::string_view user) override {
    if (auto ready = require_unlocked_keyring(); !ready) return std::unexpected(ready.error());
    const std::string s(service), u(user);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(),
                                                  "user", u.c_str(), nullptr);
    // FALSE also comes back when nothing matched; without an error it is reported as false, not as
    // a failure.
    if (error) return std::unexpected(take_error(error, KeyringErrorKind::failure, "delete failed"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<Keyring> make_secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace velm::platform
