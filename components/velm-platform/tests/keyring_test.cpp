/*
 * Checks the keyring contract against the desktop's secret service and against the scripted
 * FakeKeyring. A load can fail, succeed with no entry or succeed with a value, and the tests keep
 * the first two apart. The fixture's tests share one bus and keyring, so an entry or a lock left
 * by one is still there for the next. The test with a dead bus address stays outside the fixture
 * and needs no running service.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

#include "session_bus.h"
#include "velm/velm-platform/keyring.h"

namespace velm::platform {
namespace {

constexpr std::string_view kService = "io.velmora.desktop";
constexpr std::string_view kUser = "account.token";

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new testing::SessionBusWithKeyring(); }
  static void TearDownTestSuite() {
    // libsecret caches its default service connection for the whole process. Dropping it before
    // the bus goes keeps a later test from being handed a connection to a bus that is gone.
    secret_service_disconnect();
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(bus_->ok()) << bus_->failure(); }

  static void set_locked(bool locked) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* keyring =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(keyring, nullptr);
    // The list only borrows the collection: g_list_free releases the list nodes, and the reference
    // itself is dropped by the g_object_unref below.
    GList* objects = g_list_append(nullptr, keyring);
    GError* error = nullptr;
    if (locked) {
      secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    } else {
      // The keyring's password, as the fixture unlocked it, unlocks it again.
      secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
    }
    // The streamed message is evaluated only when the check fails, so a null error is not
    // dereferenced on success.
    EXPECT_EQ(error, nullptr) << error->message;
    g_list_free(objects);
    g_object_unref(keyring);
    g_object_unref(service);
  }

  static testing::SessionBusWithKeyring* bus_;
  std::shared_ptr<Keyring> keyring_ = make_secret_service_keyring();
};

testing::SessionBusWithKeyring* SecretServiceKeyringTest::bus_ = nullptr;

TEST_F(SecretServiceKeyringTest, StoresReadsReplacesAndRemovesOneEntry) {
  auto absent = keyring_->load(kService, kUser);
  ASSERT_TRUE(absent) << absent.error().text;
  EXPECT_FALSE(absent->has_value());

  // Any text comes back byte for byte: spaces, non-ASCII, a NUL byte.
  const std::string token(" tök\xF0\x9F\x94\x91 \n\0x ", 14);
  // The token's explicit length of 14 counts the bytes after the NUL; without it the string would
  // end after 11. The second store must replace this value, while the same service with another
  // user is a separate entry.
  ASSERT_TRUE(keyring_->store(kService, kUser, token));
  ASSERT_TRUE(keyring_->store(kService, kUser, "second"));
  ASSERT_TRUE(keyring_->store(kService, "other.user", token));
  auto read = keyring_->load(kService, kUser);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ(**read, "second");
  EXPECT_EQ(**keyring_->load(kService, "other.user"), token);

  auto removed = keyring_->remove(kService, kUser);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removing an entry that is already gone is a success holding false, not an error.
  auto again = keyring_->remove(kService, kUser);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(keyring_->load(kService, kUser)->has_value());
}

TEST_F(SecretServiceKeyringTest, LockedKeyringIsUnavailableNotEmpty) {
  ASSERT_TRUE(keyring_->store(kService, kUser, "kept"));
  set_locked(true);
  // The entry exists, so an empty success here would wrongly say that nothing was stored.
  auto read = keyring_->load(kService, kUser);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeyringErrorKind::unavailable);
  auto stored = keyring_->store(kService, kUser, "new");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, KeyringErrorKind::unavailable);
  ASSERT_FALSE(keyring_->remove(kService, kUser));
}

TEST(SecretServiceKeyringAbsent, NoSecretServiceIsUnavailable) {
  // A bus address where nothing listens: no keyring can be reached.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velm-test-bus", 1);
  auto keyring = make_secret_service_keyring();
  auto read = keyring->load(kService, kUser);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeyringErrorKind::unavailable);
  EXPECT_FALSE(read.error().text.empty());
  auto stored = keyring->store(kService, kUser, "t");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, KeyringErrorKind::unavailable);
}

TEST(FakeKeyring, KeepsEntriesAndFailsAsScripted) {
  FakeKeyring keyring;
  ASSERT_TRUE(keyring.store(kService, kUser, "a"));
  ASSERT_TRUE(keyring.store(kService, kUser, "b"));
  EXPECT_EQ(keyring.entry_count(), 1u);
  EXPECT_EQ(**keyring.load(kService, kUser), "b");
  // The scripted failure applies to load and remove until it is cleared with nullopt. peek still
  // answers and shows that the failed remove left "b" in place.
  keyring.fail_with(KeyringError{KeyringErrorKind::unavailable, "locked"});
  EXPECT_FALSE(keyring.load(kService, kUser));
  EXPECT_FALSE(keyring.remove(kService, kUser));
  EXPECT_EQ(keyring.peek(kService, kUser), "b");
  keyring.fail_with(std::nullopt);
  EXPECT_TRUE(*keyring.remove(kService, kUser));
  EXPECT_FALSE(*keyring.remove(kService, kUser));
}

}  // namespace
}  // namespace velm::platform
