// The journal of held meetings: what it keeps reads back, a write torn
// halfway leaves the one before it, and damage is reported, not guessed at.
#include "held_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace velm::engine {
namespace {

store::Segment line(std::string id, std::string text) {
  store::Segment s;
  s.id = std::move(id);
  // Copied, not moved, because the next statement still needs the text.
  s.source_text = text;
  s.target_text = "tr: " + text;
  s.stability = Stability::final;
  s.start_ms = 1200;
  s.end_ms = 2400;
  return s;
}

UnendedMeeting meeting(std::string id, std::vector<store::Segment> lines) {
  return UnendedMeeting{.id = std::move(id), .closed = std::move(lines), .stored = 0, .duration_ms = 45'000,
                        .ended_at = 1'700'000'045'000};
}

// Leaves `stored` out of the comparison. The size check comes first because the loop indexes both
// lists; if it fails, only this helper returns and the calling test goes on.
void expect_same(const std::vector<UnendedMeeting>& got, const std::vector<UnendedMeeting>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].closed, want[i].closed);
    EXPECT_EQ(got[i].duration_ms, want[i].duration_ms);
    EXPECT_EQ(got[i].ended_at, want[i].ended_at);
  }
}

class HeldJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // Process id and counter together keep tests apart, both within one process and between
    // processes running at once.
    folder_ = std::filesystem::temp_directory_path() /
              ("velm-held-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // The folder is removed but not created, so the journal has to create it before it can write.
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string bytes() {
    // Binary mode keeps the bytes as they are on disk, which the fixed offsets used below rely on.
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path path() const { return folder_ / "held-meetings.journal"; }

  std::filesystem::path folder_;
};

TEST_F(HeldJournalTest, KeepsWhatWasLastStoredAcrossOpens) {
  // Tab, newline and quotes would break a format that splits on them without escaping, and the
  // second meeting checks that one without lines is kept.
  const std::vector<UnendedMeeting> two{meeting("m1", {line("them-1", "a\ttab\nnewline \"q\""), line("me-2", "b")}),
                                        meeting("m2", {})};
  {
    HeldJournal journal(path());
    ASSERT_TRUE(journal.load());
    ASSERT_TRUE(journal.reserve());
    // Reserving gives the file room for both slots before anything is stored.
    EXPECT_EQ(std::filesystem::file_size(path()), 2 * kHeldSlotBytes);
    // A store replaces the whole content: after the next one, m0 must be gone rather than joined
    // by m1 and m2.
    ASSERT_TRUE(journal.store({meeting("m0", {line("x", "y")})}));
    ASSERT_TRUE(journal.store(two));
  }
  HeldJournal again(path());
  auto loaded = again.load();
  ASSERT_TRUE(loaded) << loaded.error();
  expect_same(*loaded, two);
  // Emptied in place: the file keeps its size and holds nothing.
  ASSERT_TRUE(again.store({}));
  EXPECT_EQ(std::filesystem::file_size(path()), 2 * kHeldSlotBytes);
  EXPECT_TRUE(HeldJournal(path()).load()->empty());
}

TEST_F(HeldJournalTest, AWriteTornHalfwayLeavesTheOneBefore) {
  const std::vector<UnendedMeeting> first{meeting("m1", {line("them-1", "kept")})};
  HeldJournal journal(path());
  ASSERT_TRUE(journal.load());
  ASSERT_TRUE(journal.reserve());
  ASSERT_TRUE(journal.store(first));
  // Stores alternate between the two slots, so this one leaves the bytes of the first untouched.
  ASSERT_TRUE(journal.store({meeting("m1", {line("them-1", "kept"), line("them-2", "torn")})}));
  // The second write went to the other slot (the first one in the file):
  // damage its payload, or its length as a write cut short would leave it.
  const std::string file = bytes();
  ASSERT_EQ(file.substr(0, 8), "VELMHELD");
  ASSERT_EQ(file.substr(kHeldSlotBytes, 8), "VELMHELD");
  std::string flipped = file;
  // The exclusive-or with a nonzero value is certain to change the byte, whatever it held.
  flipped[40] ^= 0x5a;
  std::string cut = file;
  // The length is stored low byte first from offset 16, so a high byte of 0x7f makes it more than
  // two billion, whatever the other three bytes hold.
  cut[16 + 3] = 0x7f;  // the length's high byte
  for (const std::string& content : {flipped, cut}) {
    auto read = read_held_journal(content);
    // Reading must succeed here: one damaged slot is not an error while the other is intact.
    ASSERT_TRUE(read) << read.error();
    expect_same(read->meetings, first);
  }
}

TEST_F(HeldJournalTest, RefusesWhatDoesNotRead) {
  // A single slot, with no second one to fall back on, so damage here has to come out as an error.
  const auto slot = write_held_slot(1, {meeting("m1", {line("them-1", "a")})});
  ASSERT_TRUE(slot);
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;
  };
  std::string bad_crc = *slot;
  // One changed bit at the very end is enough to make the slot unreadable.
  bad_crc.back() ^= 1;
  const Case cases[] = {
      {"empty file", "", true},
      {"zeros", std::string(4096, '\0'), true},
      {"intact", *slot, true},
      {"no mark", "NOTHELD!" + slot->substr(8), false},
      {"checksum", bad_crc, false},
      {"cut short", slot->substr(0, slot->size() - 3), false},
      {"header only", slot->substr(0, 20), true},  // shorter than a header: never written
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_held_journal(c.bytes).has_value(), c.reads);
  }
}

TEST_F(HeldJournalTest, LinesBeyondASlotAreRefusedNotCut) {
  const std::string big(1 << 20, 'x');
  std::vector<store::Segment> lines;
  // line() puts the text into both source and target, so five lines hold ten copies of 1 MiB, more
  // than a slot takes.
  for (int i = 0; i < 5; ++i) lines.push_back(line("them-" + std::to_string(i), big));
  HeldJournal journal(path());
  ASSERT_TRUE(journal.load());
  ASSERT_TRUE(journal.reserve());
  ASSERT_TRUE(journal.store({meeting("m1", {line("them-1", "small")})}));
  auto stored = journal.store({meeting("m1", lines)});
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find("do not fit"), std::string::npos) << stored.error();
  // The refused store must not have touched the file: a second journal on the same path still
  // reads the small meeting.
  expect_same(*HeldJournal(path()).load(), {meeting("m1", {line("them-1", "small")})});
}

}  // namespace
}  // namespace velm::engine
