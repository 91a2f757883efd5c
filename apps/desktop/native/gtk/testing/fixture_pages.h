// The test pages (tests/fixture/dist), served as the program serves its
// own: from the embedded table, each HTML page with its policy.
#pragma once

#include <optional>
#include <string_view>

#include "velm/desktop/asset_table.h"
#include "velm/desktop/shell.h"

namespace velm::desktop {
const AssetTableDescription& gtk_fixture_assets();
}

namespace velm::desktop::gtk::testing {

std::optional<PageResponse> serve_page(const EmbeddedAssets& assets, std::string_view path);

}  // namespace velm::desktop::gtk::testing
