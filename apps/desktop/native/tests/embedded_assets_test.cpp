#include "velm/desktop/embedded_assets.h"

#include <gtest/gtest.h>

#include "asset_check.h"

namespace velm::desktop {
namespace {

TEST(BuiltFrontEnd, EmbeddedTableMatchesTheDistFolder) {
  expect_table_matches_folder(embedded_assets(), VELM_FRONTEND_DIST);
  // The three windows' pages are there, each with no inline script of its own.
  const EmbeddedAssets assets(embedded_assets());
  const std::size_t global = assets.script_hashes("/no-page").size();
  EXPECT_GT(global, 0u);
  for (const std::string_view page : {"/index.html", "/overlay.html", "/tray.html"}) {
    EXPECT_TRUE(assets.get(page)) << page;
    EXPECT_EQ(assets.script_hashes(page).size(), global) << page;
  }
}

}  // namespace
}  // namespace velm::desktop
