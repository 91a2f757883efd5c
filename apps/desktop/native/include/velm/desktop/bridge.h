// The program's side of the page bridge: which documents may call, where a
// call goes, and what the private scheme serves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "velm/desktop/asset_table.h"
#include "velm/desktop/shell.h"

namespace velm::commands {
class Dispatcher;
}

namespace velm::desktop {

// Whether a document was served by us on the private scheme.
bool is_own_page(std::string_view document_url);

// Answers every page call: refused unless the document is one of ours and
// the capability grants it, else handed to the dispatcher (an unknown name
// is rejected with a text). Replies may come from any thread.
std::function<void(PageCall)> make_ipc_handler(std::shared_ptr<commands::Dispatcher> dispatcher);

// "text/html", "text/javascript", ... by the path's extension.
std::string_view mime_type_for(std::string_view path);

// The asset at `path` ("/" is "/index.html"), with the policy composed for
// HTML pages; none when it is missing.
std::optional<PageResponse> serve_page(const EmbeddedAssets& assets, std::string_view path);

}  // namespace velm::desktop
