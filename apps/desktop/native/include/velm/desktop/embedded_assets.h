#pragma once

#include "velm/desktop/asset_table.h"

namespace velm::desktop {

// The built front-end, generated from apps/desktop/dist into the library
// velm-desktop-assets (present only when that folder was built).
const AssetTableDescription& embedded_assets();

}  // namespace velm::desktop
