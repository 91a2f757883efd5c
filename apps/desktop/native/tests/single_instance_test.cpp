#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "velm/desktop/single_instance.h"

namespace velm::desktop {
namespace {

// Runs the built program with `args` and the variables `env` set, in
// `cwd`, its standard error going to `errors` when given; its exit code, or
// -1 when it did not exit normally.
int run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                const std::filesystem::path& cwd = "/", const std::filesystem::path& errors = {}) {
  std::vector<char*> argv{const_cast<char*>(VELM_DESKTOP_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
      return entry.starts_with(mine.substr(0, mine.find('=') + 1));
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& mine : env) envp.push_back(const_cast<char*>(mine.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, VELM_DESKTOP_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process of its own listening on `path` (as `uid` when given) that
// acknowledges nothing: it either never answers, or reads one connection
// and exits 0 only when no byte came. Killed when the test ends.
class Listener {
 public:
  Listener(const std::filesystem::path& path, std::optional<uid_t> uid, bool answer) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) run(path, ready[1], uid, answer);
    char byte = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Listener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool listening() const { return listening_; }
  // Stops the process and returns once it is stopped.
  bool freeze() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  // Its exit code once it has ended by itself; -1 when it did not exit.
  int exit_code() {
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Only async-signal-safe calls after fork.
  [[noreturn]] static void run(const std::filesystem::path& path, int ready, std::optional<uid_t> uid, bool answer) {
    ::alarm(60);  // a test gone wrong ends this process too
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(10);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(11);
    if (::write(ready, "1", 1) != 1) ::_exit(12);
    if (!answer) {
      for (;;) ::pause();
    }
    const int peer = ::accept(fd, nullptr, nullptr);
    char byte = 0;
    ::_exit(::read(peer, &byte, 1) == 0 ? 0 : 13);
  }

  pid_t pid_ = -1;
  bool listening_ = false;
};

// The variable that makes InstanceHolder.HoldsTheSocket the running
// instance at that socket path for a test in another process.
constexpr const char* kHolderVariable = "VELM_TEST_INSTANCE_HOLDER";

// A real running instance in a process of its own (this test program, run
// as InstanceHolder.HoldsTheSocket), so that it can be frozen and thawed. It
// reports "ready" and then every hand-over it acts on, a line each; it ends
// when told to.
class Holder {
 public:
  explicit Holder(const std::filesystem::path& path) {
    int report[2];
    int control[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(control, O_CLOEXEC) != 0) return;
    report_ = ::fdopen(report[0], "r");
    control_ = control[1];
    const std::string filter = "--gtest_filter=InstanceHolder.HoldsTheSocket";
    const std::string variable = std::string(kHolderVariable) + "=" + path.string();
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], 0);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[0]);
    ::close(report[1]);
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ != nullptr) std::fclose(report_);
    if (control_ >= 0) ::close(control_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // The next line it reports, without its end; none once it has ended.
  std::optional<std::string> line() {
    char buffer[1024];
    if (report_ == nullptr || std::fgets(buffer, sizeof buffer, report_) == nullptr) return std::nullopt;
    std::string text(buffer);
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  bool freeze() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  bool thaw() { return ::kill(pid_, SIGCONT) == 0; }
  // Tells it to end and returns its exit code; -1 when it did not exit.
  int finish() {
    ::close(std::exchange(control_, -1));
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* report_ = nullptr;
  int control_ = -1;
};

TEST(InstanceHolder, HoldsTheSocket) {
  const char* path = std::getenv(kHolderVariable);
  if (path == nullptr) GTEST_SKIP() << "the running instance of SingleInstance.StartsThatGaveUpAreNeverActedOn";
  const auto report = [](std::string line) {
    line += '\n';
    ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  auto claim = claim_instance(path, {{"velm_desktop"}, "/"}, [&](HandOver h) { report(encode_hand_over(h)); });
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*claim));
  report("ready");
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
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
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceServer>>(*first));

  const HandOver mine{{"velm_desktop", "velmora://x"}, "/tmp"};
  auto second = claim_instance(socket(), mine, [](HandOver) {});
  ASSERT_TRUE(second.has_value()) << second.error().message;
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
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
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
  ASSERT_TRUE(first.has_value()) << first.error().message;

  EXPECT_EQ(run_program({"velmora://auth/callback?state=s&code=c"}, {"XDG_RUNTIME_DIR=" + runtime_dir.string()}, folder_),
            0);
  const HandOver got = received.get_future().get();
  EXPECT_THAT(got.args, ::testing::ElementsAre(VELM_DESKTOP_PROGRAM, "velmora://auth/callback?state=s&code=c"));
  EXPECT_EQ(got.cwd, folder_.string());
}

// A first instance that holds the socket but no longer answers (here
// stopped): a second start gives up after its wait and does not run beside
// it, neither through the call nor as the program.
TEST_F(SingleInstance, AFrozenFirstInstanceEndsTheSecondStart) {
  const std::filesystem::path runtime_dir = folder_ / "run";
  std::filesystem::create_directories(runtime_dir);
  std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
  const std::filesystem::path path = runtime_dir / "io.velmora.desktop.sock";
  Listener first(path, std::nullopt, false);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(first.freeze());

  auto second = claim_instance(path, {{"velm_desktop"}, "/"}, [](HandOver) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(second.error().message, "Velmora is already running and not answering");

  const std::filesystem::path errors = folder_ / "errors";
  EXPECT_EQ(run_program({"velmora://auth/callback?state=s&code=c"},
                        {"XDG_RUNTIME_DIR=" + runtime_dir.string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
                         "DISPLAY="},
                        folder_, errors),
            1);
  EXPECT_EQ(read_text(errors), "velm_desktop: Velmora is already running and not answering\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "data"));
}

// A dozen starts at once against a running instance that is frozen: each
// answers that it is not answering within a few seconds in all, and when the
// instance thaws it acts on none of the command lines whose start gave up,
// only on the one of a start that waited for it.
TEST_F(SingleInstance, StartsThatGaveUpAreNeverActedOn) {
  Holder first(socket());
  ASSERT_EQ(first.line(), "ready");
  ASSERT_TRUE(first.freeze());

  constexpr int kStarts = 12;
  std::vector<std::future<std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, ClaimError>>>
      starts;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarts; ++i) {
    starts.push_back(std::async(std::launch::async, [this, i] {
      return claim_instance(socket(), {{"velm_desktop", "velmora://start/" + std::to_string(i)}, "/"}, [](HandOver) {
        ADD_FAILURE() << "a start listened beside the running instance";
      });
    }));
  }
  for (auto& start : starts) {
    auto claim = start.get();
    ASSERT_FALSE(claim.has_value());
    EXPECT_TRUE(claim.error().held);
    EXPECT_EQ(claim.error().message, "Velmora is already running and not answering");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << "the starts queued one after another";

  // Hand-overs are taken in the order they came: once this one is taken,
  // every earlier one has been dealt with.
  ASSERT_TRUE(first.thaw());
  const HandOver last{{"velm_desktop", "velmora://after"}, "/"};
  auto after = claim_instance(socket(), last, [](HandOver) {});
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*after));
  EXPECT_EQ(first.finish(), 0);
  std::vector<std::string> acted_on;
  while (auto line = first.line()) acted_on.push_back(*line);
  EXPECT_THAT(acted_on, ::testing::ElementsAre(encode_hand_over(last)));
}

// The starting side checks the listener too: another user's socket at our
// path never gets the command line, which may hold a sign-in link.
TEST_F(SingleInstance, TheCommandLineGoesToNoOtherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  std::filesystem::permissions(folder_, std::filesystem::perms::all);
  Listener other(socket(), 65534, true);
  ASSERT_TRUE(other.listening());

  auto claim = claim_instance(socket(), {{"velm_desktop", "velmora://auth/callback?state=s&code=c"}, "/"},
                              [](HandOver) {});
  ASSERT_FALSE(claim.has_value());
  EXPECT_TRUE(claim.error().held);
  EXPECT_EQ(claim.error().message, socket().string() + " is held by another user");
  EXPECT_EQ(other.exit_code(), 0) << "the listener received bytes";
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
