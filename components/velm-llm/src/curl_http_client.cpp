/*
 * Sends one JSON POST through libcurl and collects the whole reply in memory, blocking the calling
 * thread until the exchange ends. Each call checks the authorization value, builds its own easy
 * handle, header list and buffers, sets the limits and runs the transfer. Concurrent calls share
 * only the client's options, which are not changed after construction. An HTTP error status still
 * counts as an answer and is returned as a response; HttpError is for requests that could not be
 * built or transfers that failed.
 */
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "velm/velm-llm/http_client.h"

namespace velm::llm {

namespace {

// A header value may not carry line breaks or other control bytes: they
// would end the header early and let the value inject headers of its own.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as below 0x20 and be
    // refused. Tab is the one control byte let through.
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  // libcurl treats any other count than the one it offered as a write error and aborts the
  // transfer.
  return size * count;
}

// Called by libcurl at least once a second during a transfer; non-zero
// aborts it.
int check_abandoned(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abandoned = static_cast<const std::atomic<bool>*>(user);
  return abandoned->load(std::memory_order_relaxed) ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpOptions options) : options_(options) {
    // Once per process, before any handle: libcurl's global set-up is not
    // thread-safe.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<HttpResponse, HttpError> post_json(const HttpPost& post) override {
    if (!valid_header_value(post.authorization)) {
      return std::unexpected(HttpError{"the authorization value cannot form a header"});
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpError{"cannot create a request"});

    std::string authorization = "Authorization: " + post.authorization;
    curl_slist* raw = curl_slist_append(nullptr, authorization.c_str());
    // Appending to a non-empty list returns the same head, so this owner covers the later entries
    // as well. A failed append returns null but leaves the list intact, and it is still freed
    // here.
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);
    if (raw) raw = curl_slist_append(raw, "Content-Type: application/json");
    if (raw) raw = curl_slist_append(raw, "Accept: application/json");
    // Without this, libcurl waits for a "100 Continue" on larger bodies.
    if (raw) raw = curl_slist_append(raw, "Expect:");
    if (!raw) return std::unexpected(HttpError{"cannot build the request headers"});

    std::string body;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, post.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with transfers on
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so post.body must stay unchanged until the transfer ends;
    // the blocking call ensures it outlives the handle's use of it. The explicit size below means
    // the body is not measured as a C string.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option counts whole seconds and zero would switch the stall check off, hence the minimum
    // of 1: 120000 ms gives 120, while 500 ms divides to 0 and is raised to 1.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, options_.stall_timeout.count() / 1000)));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (post.abandoned) {
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_abandoned);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, post.abandoned.get());
      // Progress callbacks are off by default; without this line check_abandoned would not be
      // called.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      // The buffer stays empty when libcurl has no detail to add, so the general text for the code
      // is used instead.
      std::string description = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return std::unexpected(HttpError{std::move(description)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(body)};
  }

 private:
  CurlHttpOptions options_;
};

}  // namespace

std::shared_ptr<HttpClient> make_curl_http_client(CurlHttpOptions options) {
  return std::make_shared<CurlHttpClient>(options);
}

}  // namespace velm::llm
