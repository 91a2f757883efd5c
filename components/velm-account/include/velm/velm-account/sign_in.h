// The browser sign-in as the account commands drive it, and the account
// site's pages opened in the user's browser.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "velm/velm-account/account.h"

namespace velm::account {

// The "os" text: PRETTY_NAME of an os-release file (/etc/os-release, then
// /usr/lib/os-release), or "Linux".
std::string describe_os();

// The operating-system text and application version the sign-in page is told.
struct ClientDescription {
  std::string device = "Linux PC";
  std::string os = describe_os();
  std::string version = "0.1.9";
};

// "get_account"'s answer: the view as it stands.
AccountState get_account(const Account& account);
// "sign_in": while waiting, opens the same page again and answers the view;
// otherwise starts a new attempt. The error is the text of a site origin
// that does not form a URL ("site url: ...").
std::expected<AccountState, std::string> sign_in(const std::shared_ptr<Account>& account,
                                                 std::string_view ui_language,
                                                 const ClientDescription& client = {});
// A new attempt: verifier, state, the sign-in page's URL and confirmation
// code; the view becomes waiting, the page opens, and the attempt expires
// after ten minutes on the runtime's clock.
std::expected<AccountState, std::string> begin_sign_in(const std::shared_ptr<Account>& account,
                                                       std::string_view ui_language,
                                                       const ClientDescription& client = {});
// "cancel_sign_in": drops the attempt; waiting becomes signed out.
AccountState cancel_sign_in(Account& account);
// Opens the current attempt's page again, if one is shown.
void reopen_sign_in_page(Account& account);

// The 7-character code ("Q9W-1DF") the user compares with the browser page.
std::string derive_confirmation_code(std::string_view state);
// "/zh-cn", "/ja", ... for a UI language, or "" (English and the rest).
std::string_view site_language_prefix(std::string_view ui_language);

enum class AccountPage : std::uint8_t { overview, meetings, terms, privacy };
// Opens origin + prefix + the page's path in the browser.
void open_site_page(Account& account, AccountPage page, std::string_view ui_language);
// Opens `url` through the opener; a failure is logged ("open browser").
void open_in_browser(Account& account, const std::string& url);

}  // namespace velm::account
