/*
 * Sends requests to the account backend and turns each outcome into a BackendReply or a
 * BackendError. send_authorized adds the held token and passes on to send_with_token, which waits
 * for the HTTP client on the blocking pool. An answer outside 2xx goes to classify_failure, which
 * takes the error code from the body and the wait from Retry-After; the date and number parsers
 * serve that header. After a refusal, sign_out_refused_token ends the session, provided the
 * refused token is still the current one.
 */
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "requests.h"
#include "velm/shared-types/json_read.h"

namespace velm::account {

namespace {

// Caps both forms of Retry-After: a request to wait 7200 s becomes 3600 s.
constexpr std::chrono::seconds kLongestRetryWait{3600};

std::string_view trim_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be one number that fits Int: "12x", a leading '+' and an overflow all give
// nullopt.
template <class Int>
std::optional<Int> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year; January and February
  // belong to the year before. For 1970-01-01 that gives y = 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // January of year 0000 makes y = -1. Subtracting 399 first rounds the division down to era -1,
  // which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: (153 * n + 2) / 5 is the number of days before the n-th month after March,
  // for example 155 / 5 = 31 for April.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Takes exactly three letters in any case; "March" written out is refused.
std::optional<unsigned> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() != 3) return std::nullopt;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == lower) return i + 1;
  }
  return std::nullopt;
}

// Offset east of UTC in minutes: "+hhmm", "-hhmm", or a named zone.
std::optional<int> zone_offset_minutes(std::string_view zone) {
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto hhmm = parse_digits<int>(zone.substr(1));
    if (!hhmm) return std::nullopt;
    // "+0530" is read as 530, which gives 5 * 60 + 30 = 330 minutes.
    int minutes = (*hhmm / 100) * 60 + *hhmm % 100;
    return zone[0] == '-' ? -minutes : minutes;
  }
  static constexpr std::array<std::pair<std::string_view, int>, 12> kNamed = {{
      {"GMT", 0}, {"UT", 0}, {"UTC", 0}, {"Z", 0}, {"EST", -300}, {"EDT", -240},
      {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420},
  }};
  // The comparison is case-sensitive, so "gmt" is unknown, and an unknown zone makes the whole
  // date unreadable.
  for (const auto& [name, offset] : kNamed) {
    if (zone == name) return offset;
  }
  return std::nullopt;
}

// Every moment in or after this year lies beyond the longest wait; later
// years count as this one, which keeps the seconds within 64 bits.
constexpr std::int64_t kLatestYear = 100'000'000;

// A year written with at least four digits.
std::optional<std::int64_t> parse_year(std::string_view digits) {
  if (digits.size() < 4 || !all_digits(digits)) return std::nullopt;
  auto year = parse_digits<std::uint64_t>(digits);
  // A number too large for 64 bits fails to parse and also ends up as kLatestYear, so a long row
  // of digits means "far away" and not "invalid".
  return year && *year < kLatestYear ? static_cast<std::int64_t>(*year) : kLatestYear;
}

// Runs of blanks separate words without producing empty ones. The words are views into `text`,
// which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// "[Day,] DD Mon YYYY HH:MM[:SS] zone" as Unix seconds.
std::optional<std::int64_t> parse_rfc2822(std::string_view text) {
  // The weekday is dropped unread, so it is not checked against the date.
  if (std::size_t comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  std::vector<std::string_view> words = split_words(text);
  if (words.size() != 5) return std::nullopt;
  auto day = parse_digits<unsigned>(words[0]);
  auto month = month_number(words[1]);
  auto year = parse_year(words[2]);
  auto zone = zone_offset_minutes(words[4]);
  if (!day || !month || !year || !zone || *day < 1 || *day > 31) return std::nullopt;
  std::array<unsigned, 3> hms = {0, 0, 0};
  std::string_view clock = words[3];
  // Reads "08:49:37" as {8, 49, 37}. "08:49" leaves the seconds at 0, while "08" alone is refused,
  // as is a part without exactly two digits. Text left over after the third part fails the check
  // below the loop.
  for (std::size_t part = 0; part < 3 && !clock.empty(); ++part) {
    std::size_t colon = clock.find(':');
    auto number = parse_digits<unsigned>(clock.substr(0, colon));
    if (!number || clock.substr(0, colon).size() != 2) return std::nullopt;
    hms[part] = *number;
    clock = colon == std::string_view::npos ? std::string_view() : clock.substr(colon + 1);
    if (part == 0 && colon == std::string_view::npos) return std::nullopt;
  }
  // A second of 60 is let through for leap seconds.
  if (!clock.empty() || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  // The zone's offset is subtracted to reach UTC: 10:00 at -0500 has offset -300, so 18000 s are
  // added and the result is 15:00.
  return days_from_civil(*year, *month, *day) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2] -
         static_cast<std::int64_t>(*zone) * 60;
}

}  // namespace

BackendError BackendError::signed_out(bool replaced) {
  BackendError e;
  e.kind = Kind::signed_out;
  e.replaced = replaced;
  return e;
}

BackendError BackendError::network(std::string text) {
  BackendError e;
  e.kind = Kind::network;
  e.text = std::move(text);
  return e;
}

BackendError BackendError::server(std::uint16_t status, std::string code,
                                  std::optional<std::chrono::seconds> retry_after) {
  BackendError e;
  e.kind = Kind::server;
  e.status = status;
  e.code = std::move(code);
  e.retry_after = retry_after;
  return e;
}

std::string BackendError::debug() const {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  switch (kind) {
    case Kind::signed_out:
      return std::string("SignedOut { replaced: ") + (replaced ? "true" : "false") + " }";
    case Kind::network:
      return "Network(" + quoted(text) + ")";
    case Kind::server:
      break;
  }
  // With a wait of two minutes and no code, a 503 reads: Server { status: 503, code: "",
  // retry_after: Some(120s) }.
  std::string wait = retry_after ? "Some(" + std::to_string(retry_after->count()) + "s)" : "None";
  return "Server { status: " + std::to_string(status) + ", code: " + quoted(code) + ", retry_after: " + wait + " }";
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::int64_t now_unix_ms) {
  value = trim_space(value);
  // One leading '+' is taken off here because parse_digits does not accept it.
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  if (all_digits(digits)) {
    auto seconds = parse_digits<std::uint64_t>(digits);
    if (!seconds) return std::nullopt;  // beyond 64 bits
    // The cap is applied while the number is still unsigned 64-bit, so a huge value cannot
    // overflow the seconds type.
    return std::chrono::seconds(std::min<std::uint64_t>(*seconds, kLongestRetryWait.count()));
  }
  auto moment = parse_rfc2822(value);
  if (!moment || *moment < 0) return std::nullopt;
  // Even kLatestYear fits: about 3.2e15 seconds become 3.2e18 milliseconds, below the signed
  // 64-bit limit of about 9.2e18. A moment 1500 ms ahead gives a wait of 2 s.
  const std::int64_t ahead_ms = *moment * 1000 - now_unix_ms;
  // A date already past means "no need to wait", which differs from nullopt, where no readable
  // wait was given.
  if (ahead_ms <= 0) return std::chrono::seconds(0);
  // Rounded up: a wait that ends early would come back too soon.
  return std::min(std::chrono::seconds((ahead_ms + 999) / 1000), kLongestRetryWait);
}

// Expects {"error":{"code":"..."}}. Any other shape, such as an HTML page from a proxy, gives
// nullopt, so callers can pass a body of whatever kind.
std::optional<std::string> read_api_error_code(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::value* error = value->as_object().if_contains("error");
  if (!error || !error->is_object()) return std::nullopt;
  const boost::json::value* code = error->as_object().if_contains("code");
  if (!code || !code->is_string()) return std::nullopt;
  return std::string(code->as_string());
}

runtime::Async<std::expected<net::HttpResponse, net::HttpError>> send_http(std::shared_ptr<net::HttpClient> http,
                                                                           net::HttpRequest request) {
  // The closure owns the request and a share of the client, so both last until the blocking call
  // has returned.
  auto exchange = [http = std::move(http), request = std::move(request)] { return http->send(request); };
  // Named before the co_await: GCC 12 mishandles temporaries inside it.
  runtime::Async<std::expected<std::expected<net::HttpResponse, net::HttpError>, runtime::Panic>> job =
      runtime::run_blocking(std::move(exchange));
  auto sent = co_await std::move(job);
  // A panic in the client becomes an HttpError with its message, so callers have a single error
  // type to handle.
  if (!sent) co_return std::unexpected(net::HttpError{std::move(sent.error().message)});
  co_return std::move(*sent);
}

// Origin and path are joined as they stand, so the path must bring its own leading slash.
std::string backend_url(const Account& account, std::string_view path) {
  return account.config().origin + std::string(path);
}

namespace {

// A header value holds visible ASCII and tabs only; anything else is not
// read as a Retry-After.
bool plain_header_value(std::string_view value) {
  // Bytes of 0x80 and up fail whether char is signed or not: as negative values at the lower
  // bound, otherwise at the upper one.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

BackendError classify_failure(const net::HttpResponse& response, std::int64_t now_unix_ms) {
  std::optional<std::chrono::seconds> retry_after;
  if (const std::string* value = response.header("retry-after"); value && plain_header_value(*value)) {
    retry_after = parse_retry_after(*value, now_unix_ms);
  }
  std::optional<std::string> code = read_api_error_code(response.body);
  // A 401 is a sign-out whatever the body says; the code only decides whether another session took
  // over. A missing code compares unequal and so means not replaced. The wait is dropped in this
  // case.
  if (response.status == 401) return BackendError::signed_out(code == "session_replaced");
  return BackendError::server(response.status, code.value_or(""), retry_after);
}

AccountState sign_out_refused_token(Account& account, std::uint64_t generation, bool replaced) {
  // The token has changed since the request went out, so its refusal says nothing about the
  // current session. The empty update returns the view unchanged, though it is emitted again.
  if (!account.forget_token_if(generation)) return account.update([](AccountState&) {});
  const SignedOutReason reason = replaced ? SignedOutReason::replaced : SignedOutReason::revoked;
  // Runs after the token is forgotten: an update_if_token with the old generation that gets the
  // state lock later then finds the number changed and cannot bring the account back.
  return account.update([reason](AccountState& state) {
    state.status = AccountStatus::signedOut;
    state.account.reset();
    state.signed_out_reason = reason;
  });
}

// The strings are taken by value and live in the coroutine, but `account` is a reference, so the
// caller must keep the account alive until the result is there.
runtime::Async<std::expected<BackendReply, BackendError>> send_with_token(Account& account, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> json_body,
                                                                          std::optional<std::string> token) {
  std::shared_ptr<net::HttpClient> http = account.config().http;
  if (!http) co_return std::unexpected(BackendError::network(std::string(kNoHttpClient)));
  net::HttpRequest request{std::move(method), backend_url(account, path), std::nullopt, std::move(json_body), {}};
  // Without a token the request still goes out, just with no authorization, and the backend's
  // answer decides what follows.
  if (token) request.authorization = "Bearer " + *token;
  auto sent = co_await send_http(http, std::move(request));
  if (!sent) co_return std::unexpected(BackendError::network(std::move(sent.error().description)));
  if (sent->status >= 200 && sent->status <= 299) co_return BackendReply{sent->status, std::move(sent->body)};
  co_return std::unexpected(classify_failure(*sent, static_cast<std::int64_t>(account.now_unix_ms())));
}

// Not a coroutine itself: the token is read at the moment of the call, and a later change of token
// does not affect this request.
runtime::Async<std::expected<BackendReply, BackendError>> send_authorized(Account& account, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> json_body) {
  return send_with_token(account, std::move(method), std::move(path), std::move(json_body),
                         account.token().token);
}

}  // namespace velm::account
