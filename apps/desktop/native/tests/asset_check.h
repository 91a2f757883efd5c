#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "velm/desktop/asset_table.h"

namespace velm::desktop {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every file of the folder is in the table under "/" + its relative path,
// decompresses to exactly its bytes, and sits in the slot its key hashes to.
inline void expect_table_matches_folder(const AssetTableDescription& table,
                                        const std::filesystem::path& root) {
  const EmbeddedAssets assets(table);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + entry.path().lexically_relative(root).generic_string();
    const auto got = assets.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(std::string(got->begin(), got->end()), read_file(entry.path())) << key;
  }
  ASSERT_EQ(assets.iterate().size(), files);
  for (std::size_t slot = 0; slot < files; ++slot) {
    const AssetEntry& entry = assets.iterate()[slot];
    EXPECT_EQ(phf_slot(phf_hashes(table.assets.hash_key, entry.key), table.assets.displacements,
                       files),
              slot)
        << entry.key;
  }
}

}  // namespace velm::desktop
