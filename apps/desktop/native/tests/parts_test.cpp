// The smaller parts of the program: the set-up mode, the page source, the
// quit's time limit, the XDG folders and the link registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "velm/desktop/bridge.h"
#include "velm/desktop/paths.h"
#include "velm/desktop/quit.h"
#include "velm/desktop/setup_mode.h"
#include "velm/velm-platform/device_world.h"
#include "velm/velm-runtime/runtime.h"

namespace velm::desktop {

// Declared outside the unnamed namespace, because inside it the name would have internal linkage
// and could not refer to a definition in another source file.
const AssetTableDescription& fixture_assets();

namespace {

using platform::EndpointInfo;
using platform::Flow;
using ::testing::HasSubstr;

// Endpoints as lists; creating the virtual microphone adds it, or not.
class TableWorld final : public platform::DeviceWorld {
 public:
  std::vector<EndpointInfo> endpoints(Flow flow) override { return flow == Flow::Render ? render : capture; }
  std::optional<EndpointInfo> default_endpoint(Flow) override { return std::nullopt; }
  std::optional<EndpointInfo> endpoint(Flow, const std::string&) override { return std::nullopt; }
  std::expected<void, audio::AudioError> reachable() override { return {}; }
  std::vector<std::string> foreign_streams(Flow, const std::string&) override { return {}; }
  std::expected<std::unique_ptr<platform::DeviceStream>, audio::AudioError> open(Flow, const EndpointInfo&,
                                                                                platform::StreamRole) override {
    // Opening a stream fails with an error, so code that tried to use audio during set-up would be
    // noticed.
    return std::unexpected(audio::AudioError::platform("no streams here", 0));
  }
  std::expected<void, audio::AudioError> create_virtual_mic() override {
    // Counted before the failure check, so a refused attempt counts as well. The exit code table
    // relies on this to tell "tried and failed" from "never tried".
    ++creations;
    if (creation_fails) return std::unexpected(audio::AudioError::platform("server refused", 0));
    // With appears off, the call reports success but the lists stay as they were, which is how a
    // device that never shows up is played.
    if (appears) {
      render.push_back({"velmora_feed", "Velmora Feed", std::nullopt});
      capture.push_back({"velmora_mic", "Velmora Mic", std::nullopt});
    }
    return {};
  }
  std::expected<void, audio::AudioError> set_default(Flow, const std::string&) override { return {}; }
  std::shared_ptr<platform::DeviceCounter> device_counter() override { return counter; }
  std::vector<platform::AppStream> app_streams(Flow) override { return {}; }
  std::expected<void, audio::AudioError> set_app_volume(const platform::AppStream&, float) override { return {}; }
  std::expected<std::unique_ptr<platform::DeviceStream>, audio::AudioError> open_app_capture(
      const platform::AppStream&) override {
    return std::unexpected(audio::AudioError::platform("no streams here", 0));
  }
  std::shared_ptr<platform::DeviceCounter> app_stream_counter() override { return counter; }

  std::vector<EndpointInfo> render, capture;
  bool creation_fails = false;
  bool appears = true;
  int creations = 0;
  // One counter serves both devices and app streams. Creating the microphone does not change it,
  // so a waiter gets no signal from it here.
  std::shared_ptr<platform::DeviceCounter> counter = std::make_shared<platform::DeviceCounter>(0);
};

TEST(SetupMode, OnlyTheExactFirstArgumentSelectsIt) {
  using Args = std::vector<std::string>;
  // The flag counts only as the first argument after the program name, in this exact case and with
  // nothing attached. Further arguments do not matter at this point.
  EXPECT_TRUE(wants_setup_mode(Args{"p", "--setup-virtual-cable"}));
  EXPECT_TRUE(wants_setup_mode(Args{"p", "--setup-virtual-cable", "x", "more"}));
  EXPECT_FALSE(wants_setup_mode(Args{"p", "x", "--setup-virtual-cable"}));
  EXPECT_FALSE(wants_setup_mode(Args{"p", "--SETUP-VIRTUAL-CABLE", "x"}));
  EXPECT_FALSE(wants_setup_mode(Args{"p", "--setup-virtual-cable=x"}));
  EXPECT_FALSE(wants_setup_mode(Args{"p"}));
}

TEST(SetupMode, ExitCodes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool reachable = true;
    bool present = false;
    bool cable_names = false;
    bool creation_fails = false;
    int code;
    int creations;
  };
  const std::string flag(setup_mode_flag);
  // A missing path gives 2 and an empty one gives 1, both before anything is created. Devices that
  // are already there give 0 with no creation, whether they carry our names or a cable driver's. A
  // refusing server and an unreachable one both give 1, but only the first has a creation attempt.
  // The path itself need not name a real file: "i" is enough.
  const Case cases[] = {
      {"no path", {"p", flag}, true, false, false, false, 2, 0},
      {"empty path", {"p", flag, ""}, true, false, false, false, 1, 0},
      {"made now", {"p", flag, "vbcable/setup.exe", "ignored"}, true, false, false, false, 0, 1},
      {"already ours", {"p", flag, "i"}, true, true, false, false, 0, 0},
      {"a cable driver's", {"p", flag, "i"}, true, true, true, false, 0, 0},
      {"server refuses", {"p", flag, "i"}, true, false, false, true, 1, 1},
      {"no server", {"p", flag, "i"}, false, false, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    auto world = std::make_shared<TableWorld>();
    world->creation_fails = c.creation_fails;
    if (c.present) {
      // Both ends are added, the playback side and the recording side, since the set-up is meant
      // to find a complete pair.
      world->render.push_back({"f", c.cable_names ? "CABLE Input (VB-Audio)" : "Velmora Feed", std::nullopt});
      world->capture.push_back({"m", c.cable_names ? "CABLE Output (VB-Audio)" : "Velmora Mic", std::nullopt});
    }
    const SetupModeParts parts{.connect = [&]() -> std::shared_ptr<platform::DeviceWorld> {
      // A null world is how connect reports that there is no server.
      return c.reachable ? world : nullptr;
    }};
    EXPECT_EQ(run_setup_mode(c.args, parts), c.code) << c.what;
    EXPECT_EQ(world->creations, c.creations) << c.what;
  }
}

TEST(SetupMode, DevicesThatNeverShowEndWithThreeAfterTwentySeconds) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto world = std::make_shared<TableWorld>();
  world->appears = false;
  std::promise<void> taking_part;
  std::promise<int> code;
  std::thread setup([&] {
    // The scope is taken before the promise is fulfilled, so the test cannot move the clock until
    // this thread has joined it. Otherwise the first 19 seconds could pass before the wait had
    // begun.
    const runtime::Clock::ThreadScope scope(*clock);
    taking_part.set_value();
    code.set_value(run_setup_mode(std::vector<std::string>{"p", std::string(setup_mode_flag), "i"},
                                  {.connect = [&] { return world; }, .clock = clock}));
  });
  taking_part.get_future().wait();
  const auto start = clock->now();
  clock->advance(std::chrono::seconds(19));
  auto result = code.get_future();
  // After 19 s the wait must still be going on. The next advance brings the total to 21 s, past
  // the limit of 20, and the code 3 arrives.
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::seconds(2));
  // This blocks in real time until the set-up thread has returned from its wait.
  EXPECT_EQ(result.get(), 3);
  EXPECT_GE(clock->now() - start, std::chrono::seconds(20));
  setup.join();
}

TEST(FinishWithin, TheLimitRunsOnTheRuntimeClock) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  runtime::Runtime rt({.threads = 1, .blocking_threads = 1, .clock = clock});
  // Both sleep on the runtime's virtual clock, which only the test moves.
  auto slow = []() -> runtime::Async<void> { co_await runtime::sleep_for(std::chrono::seconds(60)); };
  auto quick = []() -> runtime::Async<void> { co_await runtime::sleep_for(std::chrono::seconds(1)); };
  std::promise<bool> slow_done, quick_done;
  // The work is taken by value, so the coroutine owns it. The promise is taken by reference and
  // has to outlive the coroutine's use of it, which the two get() calls at the end wait for.
  auto wait = [](runtime::Async<void> work, std::promise<bool>& out) -> runtime::Async<void> {
    out.set_value(co_await finish_within(std::move(work), session_stop_limit));
  };
  rt.spawn(wait(slow(), slow_done));
  rt.spawn(wait(quick(), quick_done));
  // One step of 5 s covers both outcomes: the quick work is done after 1 s, and the slow one is
  // given up, so session_stop_limit can be no longer than 5 s.
  clock->advance(std::chrono::seconds(5));
  EXPECT_TRUE(quick_done.get_future().get());
  EXPECT_FALSE(slow_done.get_future().get());
}

TEST(PageSource, PagesCarryTheirPolicyAndMissingPathsAreNone) {
  const EmbeddedAssets assets(fixture_assets());
  const auto index = serve_page(assets, "/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime_type, "text/html");
  // The space after 'self' shows that more sources follow in the same directive; the hash checked
  // next is what lets an inline script of the page run.
  EXPECT_THAT(index->csp, HasSubstr("script-src 'self' "));
  EXPECT_THAT(index->csp, HasSubstr("'sha256-"));
  const auto script = serve_page(assets, "/assets/main-Fx1a2b3c.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->mime_type, "text/javascript");
  // Only the page carries a policy here; a script is served with an empty one.
  EXPECT_TRUE(script->csp.empty());
  EXPECT_FALSE(serve_page(assets, "/missing.html").has_value());
  // The path is not resolved: "/../index.html" does not turn into "/index.html" but counts as
  // missing.
  EXPECT_FALSE(serve_page(assets, "/../index.html").has_value());
}

TEST(OwnPage, OnlyOurSchemeAndHost) {
  for (const std::string_view ok : {"velm://localhost", "velm://localhost/", "velm://localhost/overlay.html#x"}) {
    EXPECT_TRUE(is_own_page(ok)) << ok;
  }
  for (const std::string_view no : {"velm://localhost.evil/", "velm://localhostx", "https://localhost/", "",
                                    "about:blank", "VELM://LOCALHOST/", "velm://user@localhost/"}) {
    EXPECT_FALSE(is_own_page(no)) << no;
  }
}

TEST(Folders, DataFolderFollowsXdgRules) {
  // An absolute data folder is used as it is. A relative, empty or unset one falls back to
  // .local/share under the home folder, as the XDG rules ask.
  EXPECT_EQ(app_data_dir("/x/data", "/home/u"), std::filesystem::path("/x/data/io.velmora.desktop"));
  EXPECT_EQ(app_data_dir("relative", "/home/u"), std::filesystem::path("/home/u/.local/share/io.velmora.desktop"));
  EXPECT_EQ(app_data_dir("", "/home/u"), std::filesystem::path("/home/u/.local/share/io.velmora.desktop"));
  EXPECT_EQ(app_data_dir(nullptr, "/home/u"), std::filesystem::path("/home/u/.local/share/io.velmora.desktop"));
  // Without a usable home folder there is nothing to fall back to, so the result is empty rather
  // than a relative path.
  EXPECT_FALSE(app_data_dir(nullptr, nullptr).has_value());
  EXPECT_FALSE(app_data_dir(nullptr, "").has_value());
}

TEST(LinkRegistration, WritesTheEntryAndTheDefaultOnlyWhenMissing) {
  struct Case {
    std::string list_before;
    std::string list_after;
  };
  // The line goes at the end of the [Default Applications] section, so in the third case it lands
  // before [Other]. If the section is missing, it is appended to the file and the existing text
  // stays. A handler already chosen for the scheme, as in the last case, is left alone.
  const Case cases[] = {
      {"", "[Default Applications]\nx-scheme-handler/velmora=io.velmora.desktop.desktop;\n"},
      {"[Added Associations]\ntext/plain=a.desktop;\n",
       "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
       "x-scheme-handler/velmora=io.velmora.desktop.desktop;\n"},
      {"[Default Applications]\ntext/plain=a.desktop;\n[Other]\n",
       "[Default Applications]\ntext/plain=a.desktop;\nx-scheme-handler/velmora=io.velmora.desktop.desktop;\n"
       "[Other]\n"},
      {"[Default Applications]\nx-scheme-handler/velmora=other.desktop;\n",
       "[Default Applications]\nx-scheme-handler/velmora=other.desktop;\n"},
  };
  const auto folder = std::filesystem::temp_directory_path() / ("velm-links-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "config");
    // An empty text means that no file exists beforehand, so the first case also checks that it
    // gets created.
    if (!c.list_before.empty()) std::ofstream(folder / "config" / "mimeapps.list") << c.list_before;
    // The applications folder under "data" does not exist yet, so the call has to make it. The
    // space in the program's path is there to test quoting.
    register_url_scheme(folder / "data", folder / "config", "/opt/velm dir/velm_desktop");
    std::stringstream list, entry;
    list << std::ifstream(folder / "config" / "mimeapps.list").rdbuf();
    entry << std::ifstream(folder / "data" / "applications" / "io.velmora.desktop.desktop").rdbuf();
    EXPECT_EQ(list.str(), c.list_after);
    // Without the quotes the path would be split at its space. %u is where the desktop puts the
    // opened link.
    EXPECT_THAT(entry.str(), HasSubstr("Exec=\"/opt/velm dir/velm_desktop\" %u\n"));
    // The entry is written in all four cases, even when the default handler stays with another
    // program.
    EXPECT_THAT(entry.str(), HasSubstr("MimeType=x-scheme-handler/velmora;\n"));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velm::desktop
