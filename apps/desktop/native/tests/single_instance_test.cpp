#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spawn.h>

#include <atomic>
#include <cstring>
#include <future>

#include "velm/desktop/single_instance.h"

namespace velm::desktop {
namespace {

// Runs the built program with `args` and the variable `env` added, in
// `cwd`; its exit code, or -1 when it did not exit normally.
int run_program(const std::vector<std::string>& args, const std::string& env = "",
                const std::filesystem::path& cwd = "/") {
  std::vector<char*> argv{const_cast<char*>(VELM_DESKTOP_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  const std::string name = env.substr(0, env.find('=') + 1);
  for (char** e = environ; *e; ++e) {
    if (name.empty() || !std::string_view(*e).starts_with(name)) envp.push_back(*e);
  }
  if (!env.empty()) envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, VELM_DESKTOP_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("velm-instance-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path socket() const { return folder_ / "io.velmora.desktop.sock"; }

  std::filesystem::path folder_;
};

TEST(HandOverMessage, RoundTripsAndRefusesOtherShapes) {
  const HandOver sample{{"velm_desktop", "velmora://auth/callback?state=a&code=b", "\"quoted\"\n"}, "/home/u"};
  EXPECT_EQ(decode_hand_over(encode_hand_over(sample)), sample);
  EXPECT_EQ(decode_hand_over(R"({"args":[],"cwd":""})"), (HandOver{{}, ""}));
  for (const std::string_view bad :
       {"", "[]", "{}", R"({"args":["a"]})", R"({"args":"a","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
        R"({"args":[],"cwd":"/","more":1})", R"({"args":[],"cwd":"/","cwd":"/x"})", R"({"args":[],"cwd":null})",
        R"({"args":[],"cwd":"/"} x)"}) {
    EXPECT_FALSE(decode_hand_over(bad).has_value()) << bad;
  }
}

TEST_F(SingleInstance, TheSecondStartHandsOverAndTheFirstKeepsListening) {
  std::promise<HandOver> received;
  auto first = claim_instance(socket(), {{"velm_desktop"}, "/"}, [&](HandOver h) { received.set_value(std::move(h)); });
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*first));

  const HandOver mine{{"velm_desktop", "velmora://x"}, "/tmp"};
  auto second = claim_instance(socket(), mine, [](HandOver) {});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(received.get_future().get(), mine);
  EXPECT_EQ(std::filesystem::status(socket()).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // Once the first has gone, the next start takes over.
  first->emplace<HandedOver>();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  auto third = claim_instance(socket(), mine, [](HandOver) {});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*third));
}

TEST_F(SingleInstance, ASocketLeftByACrashIsReplaced) {
  // A bound socket nobody listens on, as a killed program leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto claim = claim_instance(socket(), {{"velm_desktop"}, "/"}, [](HandOver) {});
  ASSERT_TRUE(claim.has_value()) << claim.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*claim));
}

TEST_F(SingleInstance, AGarbledMessageIsRefusedWithoutAnAnswer) {
  bool called = false;
  auto first = claim_instance(socket(), {{"velm_desktop"}, "/"}, [&](HandOver) { called = true; });
  ASSERT_TRUE(first.has_value());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, "{\"args\":", 8, 0), 8);
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  EXPECT_EQ(::recv(fd, &ack, 1, 0), 0) << "closed without the acknowledgement";
  ::close(fd);
  first->emplace<HandedOver>();  // joins the server thread: the message has been handled
  EXPECT_FALSE(called);
}

// Another user's process may reach the socket (here its file is opened to
// everyone on purpose): its hand-over is still refused.
TEST_F(SingleInstance, AHandOverFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  std::filesystem::permissions(folder_, std::filesystem::perms::all);
  std::atomic<bool> called = false;
  auto first = claim_instance(socket(), {{"velm_desktop"}, "/"}, [&](HandOver) { called = true; });
  ASSERT_TRUE(first.has_value());
  std::filesystem::permissions(socket(), std::filesystem::perms::all);

  const std::string message = encode_hand_over({{"velm_desktop", "velmora://x"}, "/"});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    // The first may already have closed: a failed send is a refusal too.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    ::_exit(::read(fd, &ack, 1) == 1 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "closed without the acknowledgement";
  first->emplace<HandedOver>();  // joins the server thread: the connection has been handled
  EXPECT_FALSE(called);
}

// The built program: a second start ends with 0 once the running one has
// its command line, before any window system is touched.
TEST_F(SingleInstance, TheProgramHandsItsCommandLineToTheRunningOne) {
  const std::filesystem::path runtime_dir = folder_ / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  std::promise<HandOver> received;
  auto first = claim_instance(runtime_dir / "io.velmora.desktop.sock", {{"velm_desktop"}, "/"},
                              [&](HandOver h) { received.set_value(std::move(h)); });
  ASSERT_TRUE(first.has_value()) << first.error();

  const std::string env = "XDG_RUNTIME_DIR=" + runtime_dir.string();
  EXPECT_EQ(run_program({"velmora://auth/callback?state=s&code=c"}, env, folder_), 0);
  const HandOver got = received.get_future().get();
  EXPECT_THAT(got.args, ::testing::ElementsAre(VELM_DESKTOP_PROGRAM, "velmora://auth/callback?state=s&code=c"));
  EXPECT_EQ(got.cwd, folder_.string());
}

TEST(SetupModeProgram, ExitCodesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {{{"--setup-virtual-cable"}, 2}, {{"--setup-virtual-cable", ""}, 1}};
  for (const Case& c : cases) EXPECT_EQ(run_program(c.args), c.code) << c.args.size();
}

}  // namespace
}  // namespace velm::desktop
