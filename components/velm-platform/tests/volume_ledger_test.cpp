/*
 * Tests a ledger of app stream volumes: its JSON form, the file that mirrors it and the putting
 * back of volumes found there. The LedgerFile tests work on a path in a fresh temporary folder,
 * and entries in a file written before a Ledger is built become its leftovers. Adding, removing
 * and putting back then show in the file, which is gone once no entry remains.
 */
#include "velm/velm-platform/volume_ledger.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velm::platform {
namespace {

class LedgerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/velm-ledger-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir / "meeting-app-volumes.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test builds its Ledger.
  void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
  std::string contents() const {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir;
  std::filesystem::path path;
};

TEST(LedgerJson, ReadsBothFormsAndRefusesBrokenOnes) {
  // One list mixes both forms: an object with named keys and a bare array in the order exe,
  // instance_id, volume.
  const std::vector<LedgerEntry> expected = {{"zoom", "sink-input-7", 0.8F}, {"", "sink-input-9", 0.25F}};
  EXPECT_EQ(read_ledger(R"([{"exe":"zoom","instance_id":"sink-input-7","volume":0.8},)"
                        R"(["","sink-input-9",0.25]])"),
            expected);
  // Keys may come in any order, and an unknown key such as "other" is skipped.
  EXPECT_EQ(read_ledger(R"([{"volume":0.8,"other":1,"instance_id":"sink-input-7","exe":"zoom"}])")->front(),
            expected.front());
  for (const char* broken : {R"([{"exe":"a","exe":"b","instance_id":"x","volume":1}])",  // repeated key
                             R"([{"exe":"a","volume":1}])",                              // missing key
                             R"([{"exe":"a","instance_id":"x","volume":1})",            // torn
                             R"({"exe":"a"})", R"(["a","x"])", ""}) {
    EXPECT_FALSE(read_ledger(broken)) << broken;
  }
}

TEST(LedgerJson, WritesLiveThenLeftoverCompactly) {
  const std::vector<LedgerEntry> live = {{"zoom", "a", 0.6F}};
  const std::vector<LedgerEntry> leftover = {{"", "b", 1.0F}};
  // 0.6F must come out as 0.6, without the digits of its widened double, and 1.0F keeps its
  // decimal.
  EXPECT_EQ(write_ledger(live, leftover),
            R"([{"exe":"zoom","instance_id":"a","volume":0.6},{"exe":"","instance_id":"b","volume":1.0}])");
}

TEST_F(LedgerFile, FileFollowsTheLedgerAndGoesWhenEmpty) {
  Ledger ledger(path);
  ledger.add({"zoom", "a", 0.6F});
  EXPECT_EQ(read_ledger(contents()), (std::vector<LedgerEntry>{{"zoom", "a", 0.6F}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "meeting-app-volumes.json.tmp"));
  ledger.remove("a");
  EXPECT_FALSE(std::filesystem::exists(path));
  ledger.remove("a");  // nothing to remove and no file: no failure
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LedgerFile, MalformedFileGivesNoLeftovers) {
  write(R"([{"exe":"zoom","instance_id":"a","vol)");
  EXPECT_TRUE(Ledger(path).leftover().empty());
  EXPECT_TRUE(Ledger(std::nullopt).leftover().empty());
}

TEST_F(LedgerFile, PutBackRules) {
  write(R"([{"exe":"zoom","instance_id":"z1","volume":0.7},)"
        R"({"exe":"","instance_id":"n1","volume":0.9},)"
        R"({"exe":"teams","instance_id":"t1","volume":0.5}])");
  Ledger ledger(path);
  ASSERT_EQ(ledger.leftover().size(), 3U);
  std::vector<std::pair<std::string, float>> set;
  bool refuse = true;
  const auto set_volume = [&](const AppStreamVolume& stream, float volume) {
    if (refuse && stream.exe == "Teams") return false;
    set.emplace_back(stream.instance_id, volume);
    return true;
  };
  const std::vector<AppStreamVolume> streams = {
      {"z9", "Zoom", 0.0085F},     // same app, new stream, still ducked: put back
      {"x1", "other", 0.01F},      // an unnamed entry must not match it by name
      {"t2", "Teams", 0.011F},     // the set fails: the entry stays
  };
  // Only z1's entry counts: it matches stream z9 by name, ignoring case, and 0.7 is set. The
  // entries n1 and t1 stay, hence two left.
  EXPECT_EQ(ledger.put_back_leftovers(streams, set_volume), 1U);
  EXPECT_EQ(set, (std::vector<std::pair<std::string, float>>{{"z9", 0.7F}}));
  EXPECT_EQ(ledger.leftover().size(), 2U);
  EXPECT_EQ(read_ledger(contents())->size(), 2U);

  // The user raised Teams meanwhile: nothing to put back, the entry goes;
  // the unnamed entry's own stream comes back ducked and is restored.
  refuse = false;
  const std::vector<AppStreamVolume> later = {{"t2", "Teams", 0.5F}, {"n1", "", 0.0115F}};
  // The count includes the entry dropped without a set call: t1 is dropped, n1 is matched by its
  // instance id, giving 2.
  EXPECT_EQ(ledger.put_back_leftovers(later, set_volume), 2U);
  EXPECT_EQ(set.back(), (std::pair<std::string, float>{"n1", 0.9F}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DuckedVolume, Tolerance) {
  for (const float v : {0.01F, 0.011F, 0.0085F, 0.0119F, 0.0081F}) EXPECT_TRUE(is_ducked_volume(v)) << v;
  // Zero is refused too, so a stream turned fully down is not taken for a ducked one.
  for (const float v : {0.013F, 0.5F, 0.0F, 0.0075F}) EXPECT_FALSE(is_ducked_volume(v)) << v;
}

}  // namespace
}  // namespace velm::platform
