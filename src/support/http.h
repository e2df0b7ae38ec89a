// The HTTP client over libcurl. HTTPS only, for requests and for redirects:
// any other scheme fails before anything is sent. Certificate and host-name
// checks are always on. A request follows redirects only within its own
// origin unless it says otherwise (see `Redirects`). A client is cheap to copy (copies share one
// connection pool) and safe to use from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "support/secret.h"

namespace support {

struct HttpOptions {
  // Total time for one request: connecting, sending and reading the whole answer.
  // Zero means no limit.
  std::chrono::milliseconds total_timeout{20000};
  // Zero means the library's default connect limit.
  std::chrono::milliseconds connect_timeout{0};
  // Follow up to this many redirects (HTTPS only, and as each request's
  // `Redirects` allows); zero follows none.
  long max_redirects = 10;
  // Extra trusted certificate authorities in PEM, added to the system's store.
  // Only tests and the development executable set it (see `http_test_trust`).
  std::string extra_ca_pem;
};

// Where a request's redirects may lead. Most requests carry a secret (a
// client token, a verifier, a code) in their body, and libcurl sends the body
// again on 307 and 308: such a request must never reach another host.
enum class Redirects {
  // Only to the same scheme, host and port. A redirect anywhere else is not
  // followed, and not even a connection is made there: it is the answer
  // (its 3xx status, headers and body), which callers treat as any other
  // status outside 200 to 299.
  same_origin,
  // To any https URL, as downloads that carry no credential may (a feed or
  // an archive served from elsewhere).
  any_https,
};

enum class HttpErrorKind {
  Build,     // the client could not be created
  Scheme,    // the URL is not a usable https URL, or a redirect is not https
  Connect,   // name resolution, connection or TLS failed
  Timeout,   // the total or connect limit passed
  TooLarge,  // the body passed the request's size limit
  Transfer,  // any other failure while sending or receiving
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transfer;
  // The status line's code when one arrived before the failure (for example
  // a 200 whose body was cut off or too large), else 0.
  long status = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body sent, held as secret text because client-session bodies carry tokens.
  SecretText body;
  // Bodies larger than this fail with TooLarge (checked against the declared
  // length and while reading). Zero means no limit.
  std::size_t max_body = 8 * 1024 * 1024;
  // The safe choice by default; only requests without any credential widen it.
  Redirects redirects = Redirects::same_origin;
  // Overrides the client's total time-out for this request when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Whether sending the request twice does no harm. libcurl silently sends a
  // request again when a kept connection turns out closed before any answer,
  // so only repeatable requests (and GET and HEAD) ride a kept connection;
  // every other request gets a connection of its own.
  bool repeatable = false;
  // Streaming: when `on_piece` is set, the final answer's body is handed to
  // it piece by piece, in order, and `HttpResponse::body` stays empty.
  // `on_head` (optional) first gets the final status and the declared length
  // (nullopt when none was declared). Either answering false stops the
  // transfer, which then fails with Transfer (and the status). `max_body`
  // still applies. Both run on the sending thread and must not throw.
  std::function<bool(long status, std::optional<std::uint64_t> declared_length)> on_head;
  std::function<bool(std::string_view piece)> on_piece;
};

enum class Repeatable { no, yes };

// Whether a status is a success: 200 to 299. The one test of it; what other
// statuses mean for a kind of request is said beside that request (a
// revocation, for one, also counts 401 as confirmed).
inline bool is_success(long status) { return status >= 200 && status <= 299; }

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  SecretText body;  // answers can carry tokens, so they are wiped too
  // The first value of a header (name compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

class HttpClient {
 public:
  // Builds a client; fails with Build when libcurl cannot be set up.
  static Result<HttpClient, HttpError> build(HttpOptions options = {});

  // Blocking; call from a task or the blocking pool, never the main thread.
  Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  // Convenience for JSON POSTs: Content-Type application/json, no other headers.
  Result<HttpResponse, HttpError> post_json(const std::string& url, SecretText body,
                                            Repeatable repeatable = Repeatable::no) const;
  Result<HttpResponse, HttpError> get(const std::string& url) const;

  const HttpOptions& options() const;

 private:
  struct Shared;
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// The extra certificate authority of development runs: the PEM text of the
// file named by the environment variable CORVANE_DEV_CA_FILE, or empty when it
// is unset or unreadable. Only tests and the development executable call it;
// the release application never takes a certificate authority from its
// environment.
std::string http_test_trust();

}  // namespace support
