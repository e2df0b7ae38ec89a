#include "support/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

namespace support {

namespace {

// libcurl's global set-up must run once before any handle exists and must not
// race with another thread's curl calls; the result is remembered so that a
// failed set-up fails every build the same way.
bool global_ready() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

bool tls_available() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return false;
  }
  for (const char* const* protocol = info->protocols; protocol != nullptr && *protocol != nullptr;
       ++protocol) {
    if (std::string_view(*protocol) == "https") {
      return true;
    }
  }
  return false;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Header names are tokens; anything else could smuggle a second header line
// or break the request's framing.
bool valid_header_name(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && c != ':';
  });
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr std::uint64_t kMaxReserve = 16 * 1024 * 1024;

// Frees a parsed URL however the caller returns.
struct UrlHandle {
  CURLU* url = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(url); }

  std::optional<std::string> part(CURLUPart which, unsigned int flags = 0) const {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) {
      return std::nullopt;
    }
    std::string copy(text);
    curl_free(text);
    return copy;
  }
};

// Scheme, host and port, in lower case and with the scheme's default port
// filled in; nullopt for anything that does not parse.
std::optional<std::string> origin_of(const UrlHandle& parsed) {
  auto scheme = parsed.part(CURLUPART_SCHEME);
  auto host = parsed.part(CURLUPART_HOST);
  auto port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return std::nullopt;
  }
  std::string origin = *scheme + "://" + *host + ":" + *port;
  std::transform(origin.begin(), origin.end(), origin.begin(), lower);
  return origin;
}

// The absolute URL that `location` (absolute or relative) names from `base`,
// when it has the same scheme, host and port as `base`; nullopt otherwise.
std::optional<std::string> same_origin_target(const std::string& base, std::string_view location) {
  UrlHandle from;
  UrlHandle to;
  if (from.url == nullptr || to.url == nullptr ||
      curl_url_set(from.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(to.url, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  // Setting a relative URL on a handle that holds one resolves it there.
  const std::string target(trim(location));
  if (target.empty() || curl_url_set(to.url, CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto origin = origin_of(from);
  if (!origin || origin != origin_of(to)) {
    return std::nullopt;
  }
  return to.part(CURLUPART_URL);
}

// What one transfer collects while libcurl runs its callbacks.
struct Transfer {
  bool out_of_memory = false;
  std::size_t max_body = 0;
  bool follows_redirects = false;  // libcurl follows them itself
  // Set when this client follows same-origin redirects by hand: the URL this
  // transfer asked for, against which a relative location is resolved.
  const std::string* same_origin_base = nullptr;
  // The redirect this transfer's answer leads to, when it is to be followed
  // by hand; its body is then read and dropped.
  std::optional<std::string> next_url;
  bool head_request = false;
  bool too_large = false;
  // The status and headers of the response block being read; a redirect or
  // an interim (1xx) answer is replaced by the next block.
  long block_status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set once the headers of the answer that is actually returned are complete.
  long final_status = 0;
  SecretText body;
  const HttpRequest* request = nullptr;
  std::size_t streamed = 0;
  bool stopped = false;  // a streaming callback answered false

  const std::string* find(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) {
        return &value;
      }
    }
    return nullptr;
  }

  // Called at the blank line that ends a header block. Answers false when
  // the declared length already passes the limit.
  bool end_of_headers() {
    if (block_status < 200) {
      return true;  // an interim answer; the real one follows
    }
    if (is_redirect_status(block_status)) {
      const std::string* location = find("location");
      if (follows_redirects && location != nullptr) {
        return true;  // libcurl follows it and discards its body
      }
      if (same_origin_base != nullptr && location != nullptr) {
        next_url = same_origin_target(*same_origin_base, *location);
        if (next_url) return true;  // followed by hand once this answer ends
      }
    }
    final_status = block_status;
    if (head_request) {
      return true;
    }
    std::optional<std::uint64_t> declared_length;
    if (const std::string* length = find("content-length")) {
      std::uint64_t declared = 0;
      const std::string_view text = trim(*length);
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), declared);
      if (error == std::errc() && end == text.data() + text.size()) {
        if (max_body != 0 && declared > max_body) {
          too_large = true;
          return false;
        }
        declared_length = declared;
        // Reserving up front avoids repeated growth (each growth copies and
        // wipes); capped so that a declared length alone cannot claim memory.
        if (!request->on_piece) {
          body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, kMaxReserve)));
        }
      } else if (error == std::errc::result_out_of_range && max_body != 0) {
        too_large = true;
        return false;
      }
    }
    if (request->on_head && !request->on_head(final_status, declared_length)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

std::size_t read_header(Transfer* transfer, char* data, std::size_t total) {
  const std::string_view line(data, total);
  const std::string_view content = trim(line);

  if (content.empty()) {
    return transfer->end_of_headers() ? total : 0;
  }
  if (content.size() > 5 && content.substr(0, 5) == "HTTP/") {
    // A status line starts a new block: "HTTP/1.1 200 OK" or "HTTP/2 200".
    transfer->headers.clear();
    transfer->block_status = 0;
    const std::size_t space = content.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view rest = content.substr(space + 1);
      long status = 0;
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
      if (error == std::errc() && end != rest.data()) {
        transfer->block_status = status;
      }
    }
    return total;
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return total;  // folded or malformed lines carry nothing we read
  }
  std::string name(content.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), lower);
  transfer->headers.emplace_back(std::move(name), std::string(trim(content.substr(colon + 1))));
  return total;
}

// The callbacks run inside libcurl's C code: nothing may be thrown through it,
// so a failed allocation ends the transfer instead.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    return read_header(transfer, data, size * count);
  } catch (...) {
    transfer->out_of_memory = true;
    return 0;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  try {
    if (transfer->next_url) {
      return total;  // the body of a redirect that is followed
    }
    const std::size_t held =
        transfer->request->on_piece ? transfer->streamed : transfer->body.size();
    if (transfer->max_body != 0 && held + total > transfer->max_body) {
      transfer->too_large = true;
      return 0;  // stops the transfer with a write error
    }
    if (transfer->request->on_piece) {
      transfer->streamed += total;
      if (!transfer->request->on_piece(std::string_view(data, total))) {
        transfer->stopped = true;
        return 0;
      }
      return total;
    }
    transfer->body.append(std::string_view(data, total));
    return total;
  } catch (...) {
    transfer->out_of_memory = true;
    return 0;
  }
}

// Runs one transfer to its end on `multi`. Waits only as long as libcurl's
// own next timer (the request's time-outs) or until a socket is ready: the
// blocking call of the easy interface wakes every second while an answer is
// outstanding, which a held long poll would turn into a steady tick.
CURLcode perform(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  // Without a pending timer nothing but a socket can move the transfer on;
  // the bound only keeps a lost wake-up from hanging it.
  constexpr int kLongestWaitMs = 60'000;
  CURLcode result = CURLE_FAILED_INIT;  // unless libcurl reports the end
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) {
      break;
    }
    // curl_multi_poll shortens the wait to libcurl's next timer by itself.
    if (curl_multi_poll(multi, nullptr, 0, kLongestWaitMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

HttpErrorKind classify(CURLcode code, const Transfer& transfer) {
  if (transfer.too_large) {
    return HttpErrorKind::TooLarge;
  }
  if (transfer.out_of_memory || transfer.stopped) {
    return HttpErrorKind::Transfer;
  }
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Scheme;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::TooLarge;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Connect;
    default:
      return HttpErrorKind::Transfer;
  }
}

bool starts_with_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && equal_ignoring_case(url.substr(0, kScheme.size()), kScheme);
}

// Frees a header list however the request ends.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      return false;
    }
    list = next;
    return true;
  }
};

long to_long_ms(std::chrono::milliseconds value) {
  return static_cast<long>(std::max<std::chrono::milliseconds::rep>(0, value.count()));
}

}  // namespace

// What every copy of one client shares. Easy handles are kept in a small pool
// and reused one request at a time, so each keeps its open TLS connections for
// the next request; the share handle adds a common DNS cache and TLS session
// cache so that a new connection on another handle resumes the session.
// (libcurl's shared connection cache is not safe across concurrent threads,
// which is why connections stay with their handle.)
struct HttpClient::Shared {
  // A transfer handle and the multi handle that drives it and keeps its
  // connections between requests.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  HttpOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mutex;
  std::vector<Handle> idle;

  static constexpr std::size_t kMaxIdle = 8;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  ~Shared() {
    for (Handle& handle : idle) {
      discard(handle);
    }
    if (share != nullptr) {
      curl_share_cleanup(share);
    }
  }

  static void discard(Handle& handle) {
    if (handle.easy != nullptr) {
      curl_easy_cleanup(handle.easy);
    }
    if (handle.multi != nullptr) {
      curl_multi_cleanup(handle.multi);
    }
    handle = Handle{};
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Shared*>(user);
    self->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Shared*>(user);
    self->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // An empty handle when libcurl cannot allocate one.
  Handle acquire() {
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      if (!idle.empty()) {
        Handle handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    Handle handle{curl_easy_init(), curl_multi_init()};
    if (handle.easy == nullptr || handle.multi == nullptr) {
      discard(handle);
    }
    return handle;
  }

  void release(Handle handle) {
    // Drops every option (and the pointers into this request's data) while
    // keeping the pair's live connections, which its multi handle holds.
    curl_easy_reset(handle.easy);
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      if (idle.size() < kMaxIdle) {
        idle.push_back(handle);
        return;
      }
    }
    discard(handle);
  }
};

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) {
      return &value;
    }
  }
  return nullptr;
}

Result<HttpClient, HttpError> HttpClient::build(HttpOptions options) {
  if (!global_ready() || !tls_available()) {
    return fail(HttpError{HttpErrorKind::Build, 0});
  }
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (shared->share == nullptr) {
    return fail(HttpError{HttpErrorKind::Build, 0});
  }
  const bool configured =
      curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!configured) {
    return fail(HttpError{HttpErrorKind::Build, 0});
  }
  return HttpClient(std::move(shared));
}

const HttpOptions& HttpClient::options() const { return shared_->options; }

Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  // Refused before any handle is touched: nothing may leave over plain HTTP.
  if (!starts_with_https(request.url)) {
    return fail(HttpError{HttpErrorKind::Scheme, 0});
  }
  HeaderList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name) || has_line_break(value)) {
      return fail(HttpError{HttpErrorKind::Transfer, 0});
    }
    has_content_type = has_content_type || equal_ignoring_case(name, "content-type");
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(HttpError{HttpErrorKind::Transfer, 0});
    }
  }
  const std::string& method = request.method;
  if (method.empty() || !valid_header_name(method)) {
    return fail(HttpError{HttpErrorKind::Transfer, 0});
  }
  const bool is_get = method == "GET";
  const bool is_head = method == "HEAD";
  const bool sends_body = !request.body.empty() || (!is_get && !is_head);
  // Without this libcurl would label every body as a form.
  if (sends_body && !has_content_type && !headers.add("Content-Type:")) {
    return fail(HttpError{HttpErrorKind::Transfer, 0});
  }

  const HttpOptions& options = shared_->options;
  // Same-origin redirects are followed here, one transfer each, so that
  // libcurl never connects anywhere a redirect names before it is checked.
  const bool by_hand = request.redirects == Redirects::same_origin && options.max_redirects > 0;
  const bool by_libcurl = request.redirects == Redirects::any_https && options.max_redirects > 0;

  const Shared::Handle pair = shared_->acquire();
  if (pair.easy == nullptr) {
    return fail(HttpError{HttpErrorKind::Build, 0});
  }
  CURL* handle = pair.easy;

  bool set = true;
  auto opt = [&](CURLoption option, auto value) {
    set = set && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  opt(CURLOPT_PROTOCOLS_STR, "https");
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_SHARE, shared_->share);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // The loopback never needs a proxy; without this an inherited proxy setting
  // would swallow requests to a local service.
  opt(CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // libcurl silently sends a request again when a reused connection closes
  // before any answer; for a request that is not safe to repeat (a code
  // redemption, a create) that turns an unknown outcome into a second call.
  // Such requests always get a connection of their own.
  const bool repeatable = request.repeatable || request.method == "GET" || request.method == "HEAD";
  opt(CURLOPT_FRESH_CONNECT, repeatable ? 0L : 1L);
  if (!options.extra_ca_pem.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(options.extra_ca_pem.data());  // NOLINT: libcurl copies it
    blob.len = options.extra_ca_pem.size();
    blob.flags = CURL_BLOB_COPY;
    opt(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (options.connect_timeout.count() > 0) {
    opt(CURLOPT_CONNECTTIMEOUT_MS, to_long_ms(options.connect_timeout));
  }
  if (by_libcurl) {
    opt(CURLOPT_FOLLOWLOCATION, 1L);
    opt(CURLOPT_MAXREDIRS, options.max_redirects);
  } else {
    opt(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (headers.list != nullptr) {
    opt(CURLOPT_HTTPHEADER, headers.list);
  }
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  if (request.on_piece) {
    // Fewer, larger pieces for long downloads.
    opt(CURLOPT_BUFFERSIZE, 256L * 1024L);
  }

  // The time-out covers the whole request, redirects followed included.
  const std::chrono::milliseconds total = request.total_timeout.value_or(options.total_timeout);
  const auto deadline = std::chrono::steady_clock::now() + total;
  std::string url = request.url;
  bool with_body = sends_body;
  bool as_get = false;  // a redirect turned the request into a GET
  long followed = 0;
  Transfer transfer;
  CURLcode code = CURLE_OK;
  while (true) {
    transfer = Transfer{};
    transfer.max_body = request.max_body;
    transfer.follows_redirects = by_libcurl;
    transfer.same_origin_base = by_hand ? &url : nullptr;
    transfer.head_request = is_head;
    transfer.request = &request;
    opt(CURLOPT_HEADERDATA, &transfer);
    opt(CURLOPT_WRITEDATA, &transfer);
    opt(CURLOPT_URL, url.c_str());
    if (total.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        shared_->release(pair);
        return fail(HttpError{HttpErrorKind::Timeout, 0});
      }
      opt(CURLOPT_TIMEOUT_MS, to_long_ms(left));
    } else {
      opt(CURLOPT_TIMEOUT_MS, 0L);
    }
    if (is_head) {
      opt(CURLOPT_NOBODY, 1L);
    } else if (as_get) {
      opt(CURLOPT_HTTPGET, 1L);
      opt(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    } else if (with_body) {
      // Points at the caller's wiped buffer; no copy is made here.
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      opt(CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
      if (method != "POST") {
        opt(CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else {
      opt(CURLOPT_HTTPGET, 1L);
    }
    if (!set) {
      shared_->release(pair);
      return fail(HttpError{HttpErrorKind::Build, 0});
    }

    code = perform(pair.multi, handle);
    if (code != CURLE_OK || !transfer.next_url) {
      break;
    }
    if (followed >= options.max_redirects) {
      shared_->release(pair);
      return fail(HttpError{HttpErrorKind::Transfer, 0});  // as libcurl's own limit
    }
    ++followed;
    url = std::move(*transfer.next_url);
    // What libcurl does on its own: a 303 asks for a GET, and so does a 301
    // or 302 after a POST; a 307 or 308 repeats the request as it was.
    const long redirect = transfer.block_status;
    if (!is_head &&
        (redirect == 303 || ((redirect == 301 || redirect == 302) && method == "POST"))) {
      as_get = true;
      with_body = false;
    }
  }
  long status = 0;
  if (code == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  }
  shared_->release(pair);

  if (code != CURLE_OK) {
    return fail(HttpError{classify(code, transfer), transfer.final_status});
  }
  HttpResponse response;
  response.status = status;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

Result<HttpResponse, HttpError> HttpClient::post_json(const std::string& url, SecretText body,
                                                      Repeatable repeatable) const {
  HttpRequest request;
  request.method = "POST";
  request.repeatable = repeatable == Repeatable::yes;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return send(request);
}

Result<HttpResponse, HttpError> HttpClient::get(const std::string& url) const {
  HttpRequest request;
  request.url = url;
  return send(request);
}

std::string http_test_trust() {
  const char* path = std::getenv("CORVANE_DEV_CA_FILE");
  if (path == nullptr || *path == '\0') {
    return {};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return {};
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace support
