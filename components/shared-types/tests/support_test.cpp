/*
 * Tests the support code shared by the program: thread names, time-ordered UUIDs and logging. The
 * UUID tests pass fixed timestamps to a generator of their own where order matters, and use the
 * real clock only to check the embedded time. The logging tests write through a local logger into
 * a string, and depend on the thread name set just before for the line prefix.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "velm/shared-types/log.h"
#include "velm/shared-types/thread_name.h"
#include "velm/shared-types/uuid.h"

namespace velm {
namespace {

TEST(ThreadNameTest, OsKeepsFifteenBytesWhileTheRegistryKeepsTheFullName) {
  std::string full;
  std::string os;
  // Runs on its own thread so that the test runner's thread keeps its name. The strings are
  // written by the worker and read only after join(), so they need no lock.
  std::thread worker([&] {
    set_current_thread_name("velm-meeting-capture");
    full = std::string(current_thread_name());
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  worker.join();
  EXPECT_EQ(full, "velm-meeting-capture");
  // "velm-meeting-ca" is exactly 15 bytes; Linux allows 16 with the closing zero.
  EXPECT_EQ(os, "velm-meeting-ca");

  // A cut never splits a UTF-8 character: "é" is two bytes at 14 and 15.
  EXPECT_EQ(os_thread_name("velm-abcdefghié"), "velm-abcdefghi");
  EXPECT_EQ(os_thread_name("speaker-labels"), "speaker-labels");
}

TEST(UuidTest, VersionSevenTextAndOrder) {
  Uuid first = new_uuid_v7();
  std::string text = first.to_string();
  ASSERT_EQ(text.size(), 36u);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 grouping; the other positions must hold lower-case hex digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[i])) && !std::isupper(text[i])) << text;
    }
  }
  EXPECT_EQ(text[14], '7');
  // The digit at 19 starts with the variant bits 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(first.version(), 7);
  // Read after the id was made, so the id's time may equal it but not exceed it.
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(first.unix_ms(), now);
  EXPECT_LE(now - first.unix_ms(), 1000u);
}

TEST(UuidTest, MonotonicWithinOneMillisecondAndAfterTheClockStepsBack) {
  // 5000 ids in one millisecond exhaust the 12-bit counter at least once.
  const std::uint64_t ms = 1'734'400'000'000;
  UuidV7Generator generator;
  std::vector<Uuid> ids;
  // Twelve bits give 4096 values, so 5000 ids at one timestamp have to go past the end of the
  // counter and still ascend.
  for (int i = 0; i < 5000; ++i) ids.push_back(generator.next(ms));
  // A clock ten milliseconds behind must still give an id above the last one.
  ids.push_back(generator.next(ms - 10));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_LT(ids[i - 1], ids[i]) << i;
    // The text must sort like the value, so that ids stored as strings keep their order.
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
  }
  EXPECT_EQ(ids.front().unix_ms(), ms);
  std::set<std::string> texts;
  for (const auto& id : ids) texts.insert(id.to_string());
  EXPECT_EQ(texts.size(), ids.size());
}

TEST(UuidTest, ThreadsSharingTheGeneratorGetDistinctOrderedIds) {
  UuidV7Generator generator;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  // Sized before the threads start, so each thread appends only to its own vector and the
  // generator is the only shared object.
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running.
    threads.emplace_back([&, t] {
      // The time moves on by 1 ms every 100 ids. A thread that lags behind passes an older time
      // than another has already used.
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(generator.next(1'734'400'000'000 + i / 100));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<Uuid> all;
  for (const auto& ids : made) {
    // Order is checked within each thread only; how the threads interleave is not fixed.
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(LogTest, ThreadsAskingForOneTargetShareOneLogger) {
  // One slot per thread, allocated in advance, so storing the results needs no lock.
  std::vector<std::shared_ptr<spdlog::logger>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] { got[t] = log::logger("velm_test::shared"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& logger : got) EXPECT_EQ(logger, got.front());
}

TEST(LogTest, MessagesCarryNamedFieldsAndRedactSecrets) {
  auto log = log::logger("velm_test::fields");
  EXPECT_EQ(log, log::logger("velm_test::fields"));
  EXPECT_EQ(log->name(), "velm_test::fields");

  std::ostringstream captured;
  // The single-threaded sink is enough, as only this thread logs to it.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(captured);
  auto local = std::make_shared<spdlog::logger>("velm_test::local", sink);
  local->set_formatter(log::make_formatter());
  local->set_level(spdlog::level::info);
  // Longer than 15 bytes, so the prefix checked below must come from the full name and not from
  // the shortened one the system keeps.
  set_current_thread_name("velm-test-logging-thread");

  // Strings are quoted, even an empty one, while numbers and booleans are bare. The secret becomes
  // a marker without quotes.
  log::info(*local, "stream open", log::kv("side", "them"), log::kv("rate", 48000),
            log::kv("token", log::Secret{"sk-live-123"}), log::kv("app", std::string("Zoom Meeting")),
            log::kv("empty", ""), log::kv("muted", true), log::kv("gain", 0.5));
  log::debug(*local, "not shown", log::kv("x", 1));
  std::string line = captured.str();
  EXPECT_NE(line.find("stream open side=\"them\" rate=48000 token=<redacted> app=\"Zoom Meeting\" empty=\"\" "
                      "muted=true gain=0.5\n"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("[velm-test-logging-thread] velm_test::local: "), std::string::npos) << line;
  EXPECT_EQ(line.find("sk-live-123"), std::string::npos);
  EXPECT_EQ(line.find("not shown"), std::string::npos);
  // Redaction also holds when a secret is formatted directly, outside kv.
  EXPECT_EQ(fmt::format("{}", log::Secret{"pw"}), "<redacted>");
}

}  // namespace
}  // namespace velm
