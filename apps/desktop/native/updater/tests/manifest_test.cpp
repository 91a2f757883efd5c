/*
 * Feeds hand-written JSON to the manifest reader and tells three results apart: an error for a
 * malformed document, a success without an offer, and a success holding one. A small builder
 * supplies a body with one linux-x86_64 package, and the tests vary its version or slip in extra
 * members. The reader is told that 0.1.9 is installed, so the versions tried sit just around it.
 * The last test checks the date rewriting on its own.
 */
#include "velm/desktop/updater/manifest.h"

#include <gtest/gtest.h>

namespace velm::desktop::updater {
namespace {

// `extra` is pasted in ahead of the platforms, so a non-empty value has to bring its own trailing
// comma.
std::string manifest(std::string_view version, std::string_view extra = "") {
  return R"({"version":")" + std::string(version) + R"(",)" + std::string(extra) +
         R"("platforms":{"linux-x86_64":{"url":"https://example.invalid/p.tar.gz","signature":"sig"}}})";
}

TEST(UpdateManifest, ReadsAnOffer) {
  const auto offer = read_update_manifest(
      manifest("0.2.0", R"("notes":"fixes","pub_date":"2026-12-01T10:00:00.500+00:00","mandatory":true,)"),
      kPlatformKey, "0.1.9");
  ASSERT_TRUE(offer && *offer);
  const commands::UpdateOffer& o = **offer;
  // The date is rewritten on the way: .500 loses its trailing zeros and +00:00 becomes Z.
  EXPECT_EQ(o.update, (commands::AvailableUpdate{"0.2.0", "fixes", "2026-12-01T10:00:00.5Z", true}));
  EXPECT_EQ(o.package_url, "https://example.invalid/p.tar.gz");
  EXPECT_EQ(o.signature, "sig");
}

TEST(UpdateManifest, OptionalPartsAndWhatIsNoOffer) {
  struct Case {
    std::string body;
    bool offered;
    bool mandatory;
  };
  // A `mandatory` that is no JSON boolean counts as false and does not spoil the offer. An equal
  // or older version, or no entry for this platform, is a success without an offer.
  const Case cases[] = {
      {manifest("0.2.0", R"("mandatory":"true",)"), true, false},
      {manifest("0.2.0", R"("mandatory":1,)"), true, false},
      {manifest("0.1.9"), false, false},
      {manifest("0.1.8"), false, false},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", false, false},
      {R"({"version":"0.2.0"})", false, false},
  };
  for (const Case& c : cases) {
    const auto offer = read_update_manifest(c.body, kPlatformKey, "0.1.9");
    ASSERT_TRUE(offer) << c.body;
    ASSERT_EQ(offer->has_value(), c.offered) << c.body;
    if (!c.offered) continue;
    EXPECT_EQ((*offer)->update.mandatory, c.mandatory) << c.body;
    EXPECT_EQ((*offer)->update.notes, "") << c.body;
    EXPECT_EQ((*offer)->update.pub_date, std::nullopt) << c.body;
  }
}

TEST(UpdateManifest, RefusesBrokenManifests) {
  // A platform entry lacking its signature is an error, unlike a missing entry. "1.02.0" fails for
  // its leading zero alone.
  for (const std::string& body : {std::string("{"), std::string("[]"), std::string(R"({"version":"v2"})"),
                                 manifest("1.02.0"), std::string(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})"),
                                 std::string(R"({"version":"0.2.0","platforms":{"linux-x86_64":7}})")}) {
    EXPECT_FALSE(read_update_manifest(body, kPlatformKey, "0.1.9")) << body;
  }
}

TEST(UpdateManifest, Rfc3339DatesInTheirShortForm) {
  // -00:00 also becomes Z, while +05:30 is kept; an all-zero fraction goes together with its dot.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z"},
      {"2026-12-01t10:00:00.000-00:00", "2026-12-01T10:00:00Z"},
      {"2026-12-01T10:00:00.120+05:30", "2026-12-01T10:00:00.12+05:30"},
      {"2026-13-01T10:00:00Z", std::nullopt},
      {"2026-12-01 10:00:00Z", std::nullopt},
      {"2026-12-01T10:00:00", std::nullopt},
      {"2026-12-01T10:00:00.Z", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_rfc3339(text), expected) << text;
}

}  // namespace
}  // namespace velm::desktop::updater
