/*
 * Checks how embedded page files are found, unpacked and hashed. Keys go through phf_hashes and
 * phf_slot to a slot, EmbeddedAssets returns the decompressed bytes, and script_hashes supplies
 * the sources for a page's script policy. Small key sets with known layouts test the hashing by
 * itself, while a table built from a fixture folder tests the whole path. The Brotli test makes
 * its own streams, so it can cut and damage them.
 */
#include "velm/desktop/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "asset_check.h"
#include "velm/desktop/csp.h"

namespace velm::desktop {
// Declared outside the unnamed namespace below, because a declaration in there would name a
// different function with internal linkage.
const AssetTableDescription& fixture_assets();
}

namespace velm::desktop {
namespace {

// The expected displacements below hold for this value alone; another hash key would need another
// layout.
constexpr std::uint64_t hash_key = 0xe207de9eb6020399ULL;

TEST(PerfectHash, KnownTableLandsEveryKeyInItsSlot) {
  // The array order is the expectation: the key at index i must land in slot i.
  const std::array<std::string_view, 13> keys = {
      "/overlay.html",           "/assets/PreviewStage-DB1jfU2n.js",
      "/assets/main-pmXTI9TY.js", "/assets/main-CmRXLJTr.css",
      "/assets/overlay-DcvM8HYi.css", "/assets/tray-Bi3jFjxZ.css",
      "/assets/tray-5-N4TKVI.js", "/assets/PreviewStage-BqgnMx1R.css",
      "/assets/core-B3GwVAMj.js", "/tray.html",
      "/assets/mock-D_ZVmg0F.js", "/index.html",
      "/assets/overlay-DOEdUi-8.js"};
  const std::array<Displacement, 3> displacements = {{{5, 0}, {0, 0}, {0, 5}}};
  for (std::size_t slot = 0; slot < keys.size(); ++slot) {
    EXPECT_EQ(phf_slot(phf_hashes(hash_key, keys[slot]), displacements, keys.size()), slot)
        << keys[slot];
  }
  // The generator's search finds the same layout for these keys.
  const auto layout = find_phf_layout(hash_key, keys);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->displacements.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(layout->displacements[i].d1, displacements[i].d1);
    EXPECT_EQ(layout->displacements[i].d2, displacements[i].d2);
  }
  // The keys were passed in slot order already, so the layout found must be the identity.
  for (std::size_t slot = 0; slot < keys.size(); ++slot) EXPECT_EQ(layout->slots[slot], slot);

  const std::array<std::string_view, 3> pages = {"/overlay.html", "/tray.html", "/index.html"};
  const std::array<Displacement, 1> page_displacements = {{{0, 0}}};
  for (std::size_t slot = 0; slot < pages.size(); ++slot) {
    EXPECT_EQ(phf_slot(phf_hashes(hash_key, pages[slot]), page_displacements, pages.size()), slot)
        << pages[slot];
  }
}

TEST(EmbeddedAssets, EveryFixtureFileComesBackExactly) {
  expect_table_matches_folder(fixture_assets(), VELM_FIXTURE_DIST);
}

TEST(EmbeddedAssets, NearMissKeysAreAbsent) {
  const EmbeddedAssets assets(fixture_assets());
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero: the last key has 12 characters, not 11, and must not
  // match the page whose name it starts with.
  for (const std::string_view key :
       {"index.html"sv, "/INDEX.HTML"sv, "/Index.html"sv, "/assets/"sv, "/assets"sv, "/"sv, ""sv,
        "/index.html/"sv, "/index.htm"sv, "//index.html"sv, "/index.html\0"sv}) {
    EXPECT_FALSE(assets.get(key)) << key;
  }
}

TEST(EmbeddedAssets, ScriptHashesAreGlobalPlusThePagesOwn) {
  const EmbeddedAssets assets(fixture_assets());
  const std::filesystem::path root = VELM_FIXTURE_DIST;
  std::vector<std::string> global;
  for (const char* script :
       {"assets/main-Fx1a2b3c.js", "assets/overlay-Kk4m5n6p.js", "assets/shared-Ab12Cd34.js"}) {
    // The temporary string lives until the end of this statement, so the span over it stays valid
    // while it is hashed.
    global.push_back(csp_sha256_source(bytes_of(read_file(root / script))));
  }
  const auto as_strings = [](const std::vector<std::string_view>& v) {
    return std::vector<std::string>(v.begin(), v.end());
  };
  EXPECT_EQ(as_strings(assets.script_hashes("/index.html")), global);
  // A key that is no page, or is not in the table, still gets the global hashes instead of an
  // empty list.
  EXPECT_EQ(as_strings(assets.script_hashes("/assets/main-Fx1a2b3c.js")), global);
  EXPECT_EQ(as_strings(assets.script_hashes("/nowhere.html")), global);
  std::vector<std::string> overlay = global;
  // The page's inline script is hashed over its exact text and comes after the global ones, so the
  // order of the list matters too.
  overlay.push_back(csp_sha256_source(bytes_of("window.__overlay = true;")));
  EXPECT_EQ(as_strings(assets.script_hashes("/overlay.html")), overlay);
  // Two quotes, the 7 characters of sha256- and 44 of Base64 for a 32-byte digest make 53.
  for (const std::string& hash : global) EXPECT_EQ(hash.size(), 53u);
}

TEST(CspHash, KnownDigest) {
  EXPECT_EQ(csp_sha256_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
}

// `size` goes in as the buffer's capacity and comes back as the stream's length, to which the
// buffer is then cut.
std::vector<std::uint8_t> compress(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    plain.data(), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(BrotliDecompress, LargeStreamsRoundTripAndDamagedOnesAreMissing) {
  // Mostly random bytes, so that both the stream and its output span many
  // 4096-byte steps.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> plain(50'000);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Two thirds of the bytes are random and barely compress, about 33,000 of 50,000, which keeps
    // the stream well above the 12,288 bytes required below.
    plain[i] = i % 3 == 0 ? 'a' : static_cast<std::uint8_t>(rng());
  }
  const std::vector<std::uint8_t> stream = compress(plain);
  ASSERT_GT(stream.size(), 3 * 4096u);
  EXPECT_EQ(brotli_decompress(stream), plain);

  // The cuts cover no input, a stop exactly on a 4096-byte step and one byte past it, and a stream
  // short of its last byte. None may pass as a shorter but valid file.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                                std::size_t{4097}, stream.size() / 2, stream.size() - 1}) {
    EXPECT_FALSE(brotli_decompress(std::span(stream).first(cut))) << "cut at " << cut;
  }
  std::vector<std::uint8_t> damaged = stream;
  damaged[0] ^= 0xff;
  damaged[1] ^= 0xff;
  EXPECT_FALSE(brotli_decompress(damaged));

  const std::vector<std::uint8_t> empty_stream = compress({});
  // An empty file has a value, an empty vector, unlike the zero-byte stream above, which has none.
  EXPECT_EQ(brotli_decompress(empty_stream), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace velm::desktop
