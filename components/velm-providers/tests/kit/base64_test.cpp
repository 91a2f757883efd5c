/*
 * Checks that base64 encoding and decoding invert each other, and that the decoder refuses input
 * that is not canonical.
 */
#include <gtest/gtest.h>

#include "kit/base64.h"

namespace velm::providers {
namespace {

TEST(Base64, RoundTripAndStrictDecoding) {
  std::string pcm(9600, '\0');
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
  std::string encoded;
  base64_encode(pcm, encoded);
  // 9600 bytes are 3200 full triples, giving 3200 * 4 characters and no padding.
  EXPECT_EQ(encoded.size(), 12800u);
  EXPECT_NE(encoded.back(), '=');
  EXPECT_EQ(base64_decode(encoded).value(), pcm);

  for (const char* bytes : {"", "f", "fo", "foo", "foob"}) {
    std::string e;
    base64_encode(bytes, e);
    EXPECT_EQ(base64_decode(e).value(), bytes);
  }
  std::string e;
  base64_encode("fo", e);
  EXPECT_EQ(e, "Zm8=");
  // In order: missing padding, non-zero leftover bits, padding too early, a foreign character,
  // data after padding.
  for (const char* bad : {"Zm8", "Zm9=", "Z=8=", "Zm!v", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velm::providers
