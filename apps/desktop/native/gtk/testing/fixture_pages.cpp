/*
 * Looks a path up in the embedded assets and gives .html pages a policy composed with their own
 * script hashes; an unknown path yields nullopt.
 */
#include "fixture_pages.h"

#include "velm/desktop/app_config.h"
#include "velm/desktop/csp.h"

namespace velm::desktop::gtk::testing {

std::optional<PageResponse> serve_page(const EmbeddedAssets& assets, std::string_view path) {
  auto bytes = assets.get(path);
  if (!bytes) return std::nullopt;
  PageResponse page{std::move(*bytes), "", ""};
  if (path.ends_with(".html")) {
    page.csp = compose_page_csp(content_security_policy, assets.script_hashes(path), {});
  }
  return page;
}

}  // namespace velm::desktop::gtk::testing
