// The real program asks a loopback update service for a newer version: the
// page sees the offer, and a package signed with a key other than the
// build's is refused after its download.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "private_display.h"
#include "session_bus.h"
#include "support.h"
#include "velm/loopback-http/server.h"
#include "web_driver.h"

namespace velm::meeting_test {
namespace {

using loopback_http::Response;

constexpr const char* kProgram = VELM_DESKTOP_PROGRAM;

// The update query of version 0.1.9 on the stable channel: the device's
// 32-digit hex id, then the locale when the program knows one.
bool is_update_query(std::string_view target) {
  // The version and the order of the parameters are fixed in this text, so a program built as
  // another version, or one that asks in another order, fails the match. The currentVersion check
  // in the test names the same 0.1.9 and has to change along with it.
  constexpr std::string_view kAsked = "/update?target=linux&arch=x86_64&version=0.1.9&channel=stable&device=";
  constexpr std::string_view kLocale = "&locale=";
  // The length check comes before the cuts below: with at least 32 characters after the prefix,
  // both substr calls stay in range and the device id has its full length.
  if (!target.starts_with(kAsked) || target.size() < kAsked.size() + 32) return false;
  const std::string_view device = target.substr(kAsked.size(), 32);
  std::string_view rest = target.substr(kAsked.size() + 32);
  // Only lowercase digits count as hex here, so an id written with A to F is turned down.
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 127
  // can be.
  const auto tag = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-'; };
  if (!std::ranges::all_of(device, hex)) return false;
  if (rest.empty()) return true;
  if (!rest.starts_with(kLocale)) return false;
  rest.remove_prefix(kLocale.size());
  // all_of holds for an empty range, so the empty check is what turns down a bare "&locale=". A
  // query ending in "&locale=pt-BR" leaves "pt-BR" here and passes.
  return !rest.empty() && std::ranges::all_of(rest, tag);
}

// The environment the program starts with, put back at the end.
class ProgramEnvironment {
 public:
  // These have to be set before a WebDriver is constructed, since its constructor hands the
  // current environment to the driver process. The endpoint already carries a query of its own,
  // and is_update_query expects that channel=stable after the version.
  explicit ProgramEnvironment(const std::string& origin) {
    setenv("VELM_ACCOUNT_ORIGIN", origin.c_str(), 1);
    setenv("VELM_UPDATE_ENDPOINT", (origin + "/update?channel=stable").c_str(), 1);
    setenv("VELM_AUTOMATION", "1", 1);
    setenv("VELM_FAKE_AUDIO", "1", 1);
    setenv("LSAN_OPTIONS", "suppressions=" VELM_MEETING_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
  }
  ~ProgramEnvironment() {
    for (const char* name : {"VELM_ACCOUNT_ORIGIN", "VELM_UPDATE_ENDPOINT", "VELM_AUTOMATION", "VELM_FAKE_AUDIO",
                             "LSAN_OPTIONS"}) {
      unsetenv(name);
    }
  }
};

// The platform key joins the same two values the program sends as target and arch, linux and
// x86_64. The version has to stay above the program's 0.1.9 for this to count as an offer.
std::string manifest(const std::string& package_url, const std::string& signature) {
  boost::json::object linux_package{{"url", package_url}, {"signature", signature}};
  return boost::json::serialize(boost::json::object{
      {"version", "0.2.0"},
      {"notes", "Faster subtitles"},
      {"pub_date", "2026-12-01T10:00:00Z"},
      {"mandatory", false},
      {"platforms", boost::json::object{{"linux-x86_64", std::move(linux_package)}}}});
}

TEST(ProgramUpdate, TheOfferReachesThePageAndAPackageOfAnotherKeyIsRefused) {
  auto display = desktop::gtk::testing::PrivateDisplay::start();
  ASSERT_TRUE(display) << display.error();
  platform::testing::SessionBusWithKeyring bus;
  ASSERT_TRUE(bus.ok()) << bus.failure();
  loopback_http::Server server;
  const desktop::updater::testing::TempDir keys_folder;
  // The signature is made over the very bytes that are served as the package, so the key is what
  // sets it apart from an acceptable one.
  const desktop::updater::testing::MinisignKeys foreign_keys(keys_folder.path());
  const std::string package = "a package tree";
  server.script("GET", "/update",
                Response::json(200, manifest(server.origin() + "/velmora.tar.gz",
                                             foreign_keys.sign(package, "velmora 0.2.0"))));
  Response download{.body = package, .content_type = "application/octet-stream"};
  server.script("GET", "/velmora.tar.gz", std::move(download));
  const ProgramEnvironment environment(server.origin());

  // Declared last so that it is destroyed first: the program is told to quit while the
  // environment, the server and the session bus still exist.
  WebDriver driver;
  ASSERT_TRUE(driver.open(kProgram, {}));
  // Asked now rather than after the periodic check's first 20 s.
  const auto checked = driver.run_async(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('check_for_updates', {}).then(done, (e) => done({rejected: e}));");
  // A rejected invoke also arrives as an object, {rejected: ...}, so it gets past this line and
  // fails at the check for "available", which prints the whole reply.
  ASSERT_TRUE(checked && checked->is_object()) << (checked ? boost::json::serialize(*checked) : checked.error());
  const auto* available = checked->as_object().if_contains("available");
  ASSERT_TRUE(available && available->is_object()) << boost::json::serialize(*checked);
  EXPECT_EQ(available->at("version"), "0.2.0");
  EXPECT_EQ(available->at("notes"), "Faster subtitles");
  EXPECT_EQ(available->at("mandatory"), false);
  EXPECT_EQ(checked->at("currentVersion"), "0.1.9");

  const auto asked = server.next_request("GET", "/update");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(is_update_query(asked->target)) << asked->target;

  // The download follows at once; the build's key refuses its signature.
  const auto refused = driver.wait_for(
      "const done = arguments[arguments.length - 1];"
      "window.__VELM_INTERNALS__.invoke('get_update_state', {}).then("
      "  (s) => done(s.status === 'failed' && s.errorCode === 'update.failed'"
      "              && s.available !== null && s.available.version === '0.2.0'),"
      "  () => done(false));");
  EXPECT_TRUE(refused) << refused.error();
  // The failed state alone could also come from a download that never began; a request for the
  // package shows that the refusal came after asking for it. More than one request is accepted.
  EXPECT_GE(server.request_count("GET", "/velmora.tar.gz"), 1u);
}

}  // namespace
}  // namespace velm::meeting_test
