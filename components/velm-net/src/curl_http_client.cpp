#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velm/velm-net/http_client.h"
#include "velm/velm-net/trust.h"

namespace velm::net {

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

namespace {

// A header value may not carry line breaks or other control bytes: they
// would end the header early and let the value inject headers of its own.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// GET and HEAD only read: sending one twice changes nothing.
bool is_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Hands each piece of a successful answer's body to the request's receiver;
// the body of any other answer is kept whole, as usual.
struct BodyStream {
  CURL* easy;
  const HttpRequest* request;
  std::string* body;
};

std::size_t stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  const auto* stream = static_cast<const BodyStream*>(user);
  long status = 0;
  curl_easy_getinfo(stream->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return append_body(data, size, count, stream->body);
  curl_off_t length = -1;
  curl_easy_getinfo(stream->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  std::optional<std::uint64_t> total;
  if (length >= 0) total = static_cast<std::uint64_t>(length);
  const bool go_on = stream->request->on_body(std::string_view(data, size * count), total);
  return go_on ? size * count : 0;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// One header line per call. A new status line (an interim 1xx answer, a
// proxy's CONNECT answer, or a redirect) starts the list afresh, so that
// only the final response's headers remain.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * count;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(trim(line.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  headers->emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return size * count;
}

// Watches one transfer: it stops once nobody waits for it, or once no byte
// has moved for the stall limit. libcurl's own low-speed rule averages over
// several seconds, so a peer that falls silent after a burst would hold the
// transfer well beyond the limit.
struct TransferWatch {
  const std::atomic<bool>* abandoned = nullptr;
  std::chrono::milliseconds stall_limit{};
  curl_off_t moved = 0;  // bytes up and down at the last change
  std::chrono::steady_clock::time_point last_change = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Called by libcurl at least once a second during a transfer; non-zero
// aborts it.
int watch_transfer(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* watch = static_cast<TransferWatch*>(user);
  if (watch->abandoned != nullptr && watch->abandoned->load(std::memory_order_relaxed)) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (down + up != watch->moved) {
    watch->moved = down + up;
    watch->last_change = now;
    return 0;
  }
  watch->stalled = now - watch->last_change >= watch->stall_limit;
  return watch->stalled ? 1 : 0;
}

// libcurl's own choice of roots is replaced by the program's shared one
// before the handshake.
CURLcode use_shared_trust(CURL*, void* ssl_ctx, void*) {
  return apply_shared_trust(ssl_ctx).has_value() ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The connection pool, DNS cache and TLS sessions every request of one
// client shares; libcurl asks for a lock per kind of shared data.
class SharedPool {
 public:
  SharedPool() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedPool() {
    if (share_) curl_share_cleanup(share_);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedPool*>(user)->locks_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedPool*>(user)->locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return std::min<std::size_t>(static_cast<std::size_t>(data), CURL_LOCK_DATA_LAST);
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks_;  // one per kind of shared data
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpOptions options) : options_(std::move(options)) {}

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) override {
    if (request.authorization && !valid_header_value(*request.authorization)) {
      return std::unexpected(HttpError{"the authorization value cannot form a header"});
    }
    for (const auto& [name, value] : request.headers) {
      if (!valid_header_value(name) || !valid_header_value(value)) {
        return std::unexpected(HttpError{"the value of header " + name + " cannot form a header"});
      }
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError{"cannot create a request"});
    auto headers = request_headers(request);
    if (!headers) return std::unexpected(HttpError{"cannot build the request headers"});

    HttpResponse response;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    set_common_options(h, error_text);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl sends a request once more, unasked, when the pooled connection
    // it went out on dies before the answer; only a read may bear that, so
    // anything else goes out on a connection of its own.
    if (options_.pool_connections && !is_read(request.method)) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.json_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.json_body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    } else if (request.method != "GET") {
      // An empty body with a Content-Length of 0; the header list removes
      // the form type libcurl would otherwise add.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
    BodyStream stream{h, &request, &response.body};
    if (request.on_body) {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &stream_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &stream);
    } else {
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    TransferWatch watch{.abandoned = request.abandoned.get(), .stall_limit = options_.stall_timeout};
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && watch.stalled) {
      return std::unexpected(
          HttpError{"Timeout was reached: no data for " + std::to_string(options_.stall_timeout.count()) + " ms"});
    }
    if (code != CURLE_OK) {
      std::string description = curl_easy_strerror(code);
      if (error_text[0] != '\0') description += std::string(": ") + error_text;
      return std::unexpected(HttpError{std::move(description)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    return response;
  }

 private:
  using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

  static HeaderList request_headers(const HttpRequest& request) {
    HeaderList list;
    auto add = [&list](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) return false;
      (void)list.release();
      list.reset(grown);
      return true;
    };
    bool ok = valid_header_value(request.accept) && add("Accept: " + request.accept);
    if (ok && request.authorization) ok = add("Authorization: " + *request.authorization);
    if (ok) ok = add(request.json_body ? "Content-Type: application/json" : "Content-Type:");
    for (const auto& [name, value] : request.headers) {
      if (ok) ok = add(name + ": " + value);
    }
    // Without this, libcurl waits for a "100 Continue" on larger bodies.
    if (ok) ok = add("Expect:");
    if (!ok) list.reset();
    return list;
  }

  void set_common_options(CURL* h, char* error_text) const {
    if (options_.pool_connections) curl_easy_setopt(h, CURLOPT_SHARE, pool_.handle());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.total_timeout) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust);
  }

  CurlHttpOptions options_;
  SharedPool pool_;
};

// libcurl's global set-up is not thread-safe: once per process, before any
// handle.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options) {
  init_curl_once();
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace velm::net
