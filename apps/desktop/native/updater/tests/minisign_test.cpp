/*
 * Verifies signatures that the minisign program makes during the test with a freshly generated key
 * pair. A test parses the public key first, then hands the verifier the package bytes, the
 * signature text and the expected version together. Matching bytes are not enough: the trusted
 * comment must carry a valid signature of its own and name that version.
 */
#include "velm/desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include "support.h"

namespace velm::desktop::updater {
namespace {

using testing::MinisignKeys;
using testing::TempDir;

class Minisign : public ::testing::Test {
 protected:
  // Must stay ahead of keys_, whose constructor writes the key files into this folder.
  TempDir dir_;
  MinisignKeys keys_{dir_.path()};
  std::string package_ = std::string(100'000, 'p') + "end";
};

TEST_F(Minisign, AcceptsBothFormsWhenTheTrustedCommentNamesTheVersion) {
  const auto key = read_minisign_public_key(keys_.public_key());
  ASSERT_TRUE(key) << key.error();
  for (const bool legacy : {false, true}) {
    const std::string signature = keys_.sign(package_, "velm 0.2.0 linux", legacy);
    // The call is the same for both forms, so the verifier has to tell them apart from the
    // signature text.
    EXPECT_TRUE(verify_minisign(*key, package_, signature, "0.2.0")) << (legacy ? "whole-file form" : "hashed form");
  }
}

TEST_F(Minisign, RefusesWhatDoesNotMatch) {
  const auto key = read_minisign_public_key(keys_.public_key());
  ASSERT_TRUE(key);
  TempDir other_dir;
  // Needs its own folder: both pairs use the same file names, and a second pair in dir_ would
  // overwrite the first one's secret key.
  const MinisignKeys other(other_dir.path());
  std::string tampered = package_;
  tampered[10] ^= 1;
  const std::string good = keys_.sign(package_, "version:0.2.0");
  std::string forged_comment = good;
  // Only the comment changes, so the package signature still matches and the comment's own
  // signature has to catch the edit. The case asks for 0.2.1, which the altered comment does name.
  forged_comment.replace(forged_comment.find("version:0.2.0"), 13, "version:0.2.1");
  struct Case {
    const char* what;
    std::string data;
    std::string signature;
    const char* version;
    const char* error;
  };
  // The exact texts pin down which check refused. In the "longer one" case 0.2.0 occurs inside
  // 10.2.0 and inside a file name, and neither counts as naming the version.
  const Case cases[] = {
      {"tampered package", tampered, good, "0.2.0", "the package signature does not match"},
      {"other key", package_, other.sign(package_, "0.2.0"), "0.2.0", "the package is signed with another key"},
      {"comment names another version", package_, keys_.sign(package_, "velm 0.2.1"), "0.2.0",
       "the signature does not name version 0.2.0"},
      {"version only inside a longer one", package_, keys_.sign(package_, "velm 10.2.0 file:velm-0.2.0.tgz"),
       "0.2.0", "the signature does not name version 0.2.0"},
      {"comment changed after signing", package_, forged_comment, "0.2.1",
       "the trusted comment signature does not match"},
      {"not a signature", package_, "hello", "0.2.0", "the signature has no comment line"},
  };
  for (const Case& c : cases) {
    const auto verified = verify_minisign(*key, c.data, c.signature, c.version);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error(), c.error) << c.what;
  }
}

TEST(MinisignKey, ReadsTheFileOrItsKeyLineAndRefusesOthers) {
  const std::string line = "RWQxXuWVYrZCV1cm1j9kTJ+HYemNSdNMORrnKtQvKsL9Ds83HjJm9y3R";
  const auto from_file = read_minisign_public_key("untrusted comment: minisign public key: 5742B66295E55E31\n" + line + "\n");
  const auto from_line = read_minisign_public_key(line);
  ASSERT_TRUE(from_file);
  ASSERT_TRUE(from_line);
  // The comment line is optional and has no effect on the key that is read.
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_FALSE(read_minisign_public_key("RWQx"));
  EXPECT_FALSE(read_minisign_public_key(""));
}

}  // namespace
}  // namespace velm::desktop::updater
