/*
 * Pins the program's fixed settings to literal values: the window table, the content security
 * policy, the plugin settings, the bundle icons and the package identity. The tests share no state
 * and can run in any order. The icon test alone reads files, through read_icon and big_endian,
 * from beneath VELM_DESKTOP_SOURCE_DIR. Because the expectations are literals, a deliberate change
 * of a setting needs the matching edit here.
 */
#include "velm/desktop/app_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "velm/desktop/csp.h"

namespace velm::desktop {
namespace {

// The windows are picked by position, so the labels are compared first: a reordered table then
// fails on its labels and explains the mismatches that follow.
TEST(WindowConfigs, ThreeWindowsInCreationOrder) {
  const auto windows = window_configs();
  const WindowConfig& main = windows[0];
  const WindowConfig& overlay = windows[1];
  const WindowConfig& tray = windows[2];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(tray.label, "tray");
  for (const WindowConfig& w : windows) EXPECT_FALSE(w.create) << w.label;

  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Velmora");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 400);
  EXPECT_EQ(main.min_height, 600);
  // Flags joined into one expectation report just that one of them is wrong, not which.
  EXPECT_TRUE(main.center && main.visible && main.focus && main.decorations && main.shadow);
  EXPECT_EQ(main.theme, WindowTheme::light);
  EXPECT_FALSE(main.skip_taskbar || main.always_on_top || main.content_protected);

  EXPECT_EQ(overlay.url, "overlay.html");
  EXPECT_EQ(overlay.title, "Subtitles");
  EXPECT_EQ(overlay.width, 820);
  EXPECT_EQ(overlay.height, 220);
  EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.content_protected &&
              overlay.skip_taskbar);
  EXPECT_FALSE(overlay.visible || overlay.focus || overlay.decorations || overlay.shadow ||
               overlay.center);
  EXPECT_EQ(overlay.theme, WindowTheme::light);

  EXPECT_EQ(tray.url, "tray.html");
  EXPECT_EQ(tray.title, "Menu");
  EXPECT_EQ(tray.width, 1);
  EXPECT_EQ(tray.height, 1);
  EXPECT_FALSE(tray.visible || tray.focus || tray.resizable || tray.decorations);
  EXPECT_TRUE(tray.skip_taskbar && tray.shadow);
  // The tray must have no theme set, whereas the two windows above must be light.
  EXPECT_FALSE(tray.theme);
}

TEST(ContentSecurityPolicy, FourDirectivesAndNoScriptSrc) {
  // The length catches an edit to the policy that leaves its opening intact, such as another host
  // further along.
  EXPECT_EQ(content_security_policy.size(), 152u);
  EXPECT_TRUE(content_security_policy.starts_with("default-src 'self'; img-src 'self' data: https://"));
  EXPECT_EQ(content_security_policy.find("script-src"), std::string_view::npos);
}

TEST(ContentSecurityPolicy, PagePolicyAddsScriptSrcWithHashesAndNonces) {
  const std::array<std::string_view, 2> hashes = {"'sha256-a'", "'sha256-b'"};
  const std::array<std::string_view, 1> nonces = {"n0nce"};
  // The new directive takes the sources of default-src first, then the hashes, then the nonces.
  // Hashes arrive already quoted and go in unchanged; a bare nonce such as n0nce is wrapped to
  // 'nonce-n0nce'.
  EXPECT_EQ(compose_page_csp(content_security_policy, hashes, nonces),
            std::string(content_security_policy) +
                "; script-src 'self' 'sha256-a' 'sha256-b' 'nonce-n0nce'");
  // The sources of default-src are found wherever the directive stands.
  EXPECT_EQ(compose_page_csp("img-src data:;default-src 'self' velm:", {}, {}),
            "img-src data:;default-src 'self' velm:; script-src 'self' velm:");
  // The directive name must match whole. default-srcx is no default-src, so script-src inherits
  // nothing from it and holds the two hashes alone.
  EXPECT_EQ(compose_page_csp("default-srcx a; img-src b", hashes, {}),
            "default-srcx a; img-src b; script-src 'sha256-a' 'sha256-b'");
}

TEST(PluginSettings, DeepLinkSchemeAndSignedUpdates) {
  const auto settings = boost::json::parse(plugin_settings_json());
  EXPECT_EQ(boost::json::serialize(settings.at("deep-link")),
            R"({"desktop":{"schemes":["velmora"]}})");
  const auto& updater = settings.at("updater");
  EXPECT_EQ(updater.at("pubkey").as_string(), updater_public_key());
  EXPECT_EQ(updater.at("requireSignedVersion"), true);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
  // The three entries are the ones read above; a further updater setting fails here until it gets
  // an expectation of its own.
  EXPECT_EQ(updater.as_object().size(), 3u);
}

TEST(PluginSettings, UpdaterKeyIsAMinisignPublicKeyFile) {
  const std::string_view key = updater_public_key();
  // Base64 turns 4 characters into 3 bytes, so 152 characters give 38 * 3 = 114. A longer key
  // would make the decoder write past the buffer, hence the fatal check before decoding.
  ASSERT_EQ(key.size(), 152u);
  std::string file(114, '\0');
  ASSERT_EQ(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(file.data()),
                            reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size())),
            114);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key: "));
  // The prefix above has 40 characters and 16 more follow it, which puts the first newline at
  // index 56. The remaining 57 bytes are the second line with its own newline.
  EXPECT_EQ(file.find('\n'), 56u);
  // EVP_DecodeBlock writes padding out as zero bytes, so a final newline also shows that the text
  // had no padding.
  EXPECT_EQ(file.back(), '\n');
}

// A file that can't be opened yields an empty vector rather than an error, so callers check the
// size before they index.
std::vector<std::uint8_t> read_icon(std::string_view name) {
  std::ifstream file(std::filesystem::path(VELM_DESKTOP_SOURCE_DIR) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The caller guarantees four bytes from `at` on. Bytes are widened before the shift, since a value
// of 128 or more shifted by 24 would not fit a signed int. Example: 0, 0, 1, 0 gives 256.
std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
         bytes[at + 3];
}

TEST(Packaging, TheListedIconsExistInTheirSizes) {
  ASSERT_EQ(bundle_icons.size(), 5u);
  // The PNGs: width and height from their header.
  const std::pair<std::string_view, std::uint32_t> pngs[] = {
      {bundle_icons[0], 32}, {bundle_icons[1], 128}, {bundle_icons[2], 256}};
  for (const auto& [name, side] : pngs) {
    const auto png = read_icon(name);
    // A PNG starts with 8 signature bytes, then the length and type of the header chunk, 4 bytes
    // each. Width therefore lies at 16 and height at 20, and 24 bytes must be there.
    ASSERT_GE(png.size(), 24u) << name;
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG") << name;
    EXPECT_EQ(big_endian(png, 16), side) << name;
    EXPECT_EQ(big_endian(png, 20), side) << name;
  }
  const auto icns = read_icon(bundle_icons[3]);
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // An icns file stores its own total length after the magic, so a truncated copy fails here.
  EXPECT_EQ(big_endian(icns, 4), icns.size());
  // The Windows icon: its directory lists 16 to 256 pixels (256 written as 0).
  const auto ico = read_icon(bundle_icons[4]);
  // An ico file has a 6-byte header and 16 bytes per directory entry, so seven entries need 118
  // bytes.
  ASSERT_GE(ico.size(), 6u + 7u * 16u);
  EXPECT_EQ(ico[2], 1);
  EXPECT_EQ(ico[4], 7);
  std::vector<int> sides;
  // An entry's first byte is its width: entry 0 is read at offset 6, entry 1 at 22.
  for (std::size_t entry = 0; entry < 7; ++entry) sides.push_back(ico[6 + entry * 16] == 0 ? 256 : ico[6 + entry * 16]);
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(PackageInfo, VersionAndIdentity) {
  EXPECT_EQ(package_info.name, "Velmora");
  EXPECT_EQ(package_info.version, (SemanticVersion{0, 1, 9}));
  EXPECT_EQ(package_info.authors, "");
  EXPECT_EQ(package_info.package_name, "velm-desktop");
  EXPECT_EQ(identifier, "io.velmora.desktop");
}

TEST(SemanticVersionText, ParsesOnlyPlainTriples) {
  EXPECT_EQ(parse_semantic_version("10.0.123"), (SemanticVersion{10, 0, 123}));
  // The last text has 20 digits, more than 64 bits can hold, and must be refused rather than
  // wrapped. 01.2.3 fails for its leading zero, and a pre-release suffix isn't accepted either.
  for (const std::string_view bad :
       {"", "1", "1.2", "1.2.", "1.2.3.4", "01.2.3", "1.2.x", "1..3", "-1.2.3", "1.2.3-rc.1",
        "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace velm::desktop
