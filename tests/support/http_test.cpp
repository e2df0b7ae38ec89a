// The HTTP client against the local HTTPS service: what reaches the wire,
// what comes back, and every way a request can fail.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "doubles/dev_service.h"
#include "support/http.h"

namespace {

using nlohmann::json;
using support::HttpErrorKind;
using support::HttpOptions;
using support::HttpRequest;
using support::SecretText;
using test_doubles::DevService;

using Clock = std::chrono::steady_clock;

// Maps each error kind to its enumerator name, so a failed assertion prints the kind rather than a
// bare number. "?" is returned only for a value outside the listed enumerators.
const char* kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Build:
      return "Build";
    case HttpErrorKind::Scheme:
      return "Scheme";
    case HttpErrorKind::Connect:
      return "Connect";
    case HttpErrorKind::Timeout:
      return "Timeout";
    case HttpErrorKind::TooLarge:
      return "TooLarge";
    case HttpErrorKind::Transfer:
      return "Transfer";
  }
  return "?";
}

// Each test gets a fresh DevService. Clients come from the service's own factory; the tests that
// need other trust settings call HttpClient::build themselves.
class HttpClientTest : public ::testing::Test {
 protected:
  DevService service;

  // Options default to empty and are moved into the service's factory, so each call yields a
  // separately built client.
  support::HttpClient client(HttpOptions options = {}) {
    return service.client(std::move(options));
  }

  // Only url is set; method, headers, body, redirect mode and limits keep HttpRequest's defaults,
  // which the tests below treat as a plain GET.
  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = service.url(path);
    return request;
  }
};

TEST_F(HttpClientTest, GetReturnsStatusLowerCasedHeadersAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  // The empty 201 body checks that an empty answer is not confused with a failure. The 70000-byte
  // body makes the client assemble one answer from many reads.
  const std::vector<Case> cases = {
      {200, "plain answer"},
      {201, ""},
      {404, "{\"error\":\"missing\"}"},  // a non-2xx status is an answer, not a failure
      {503, std::string(70000, 'x')},    // larger than one read buffer
  };
  // One client serves every case, so a leftover from one answer would show up in the next.
  const auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // reset drops earlier rules and recorded requests, so only this /answer rule can match, with
    // this case's status and body.
    service.reset();
    service.add_rule({{"method", "GET"},
                      {"path", "/answer"},
                      {"status", c.status},
                      {"body", c.body},
                      {"headers", {{"X-Mixed-Case", "Value With Spaces"}}}});
    auto answer = http.get(service.url("/answer"));
    // The streamed kind_name is evaluated only when the assertion fails, so error() is never read
    // from a successful answer.
    ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body.view(), c.body);
    // header() finds the name whether asked in lower or upper case, while the stored value keeps
    // its case and spaces.
    ASSERT_NE(answer->header("x-mixed-case"), nullptr);
    EXPECT_EQ(*answer->header("X-MIXED-CASE"), "Value With Spaces");
    // Beyond lookup, every stored header name must itself be lower case, and the rule's header
    // must appear under its lower-case name.
    bool found_lower = false;
    for (const auto& [name, value] : answer->headers) {
      for (char ch : name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << name;
      found_lower = found_lower || name == "x-mixed-case";
    }
    EXPECT_TRUE(found_lower);
    EXPECT_EQ(answer->header("absent-header"), nullptr);
  }
}

TEST_F(HttpClientTest, PostJsonSendsExactBodyAndContentType) {
  service.add_rule({{"method", "POST"},
                    {"path", "/agent-api/v1/items"},
                    {"status", 202},
                    {"json", {{"ok", true}}}});
  // The escape is six raw characters in the text. The service must receive these exact bytes, so
  // post_json may not parse or re-encode the body.
  const std::string body = "{\"clientId\":\"abc\",\"clientToken\":\"t\\u00e9\"}";
  // api_url("/v1/items") must reach the wire as /agent-api/v1/items, as the rule and the path
  // check below require.
  auto answer = client().post_json(service.api_url("/v1/items"), SecretText(body));
  ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body.view(), "{\"ok\":true}");
  ASSERT_NE(answer->header("content-type"), nullptr);
  EXPECT_EQ(*answer->header("content-type"), "application/json");

  // requests() is what the service recorded on its side, so these checks cover what was actually
  // sent, not the client's own view.
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/agent-api/v1/items");
  EXPECT_EQ(seen[0].body, body);
  ASSERT_NE(seen[0].header("content-type"), nullptr);
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  ASSERT_NE(seen[0].header("content-length"), nullptr);
  // The length counts the escape as its six characters: 42 bytes for this body.
  EXPECT_EQ(*seen[0].header("content-length"), std::to_string(body.size()));
}

TEST_F(HttpClientTest, SendCarriesMethodHeadersQueryAndBinaryBody) {
  struct Case {
    std::string method;
    std::string body;
  };
  // The explicit length 6 keeps the embedded NUL from ending the string; the CR LF pair must also
  // pass through as body bytes.
  const std::string binary("a\0b\xff\r\n", 6);
  const std::vector<Case> cases = {
      {"PUT", binary}, {"DELETE", ""},
      {"PATCH", "{}"}, {"POST", ""},  // an empty POST still sends a zero length
      {"GET", ""},
  };
  // One prefix rule answers every /m/ path with 200, so the path alone carries the method name for
  // the checks below.
  service.add_rule({{"path_prefix", "/m/"}, {"status", 200}});
  const auto http = client();
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    // The percent escape in the query must arrive exactly as written, neither decoded nor
    // re-encoded.
    request.url = service.url("/m/" + c.method + "?a=1&b=%20x");
    request.headers = {{"X-Trace", "t-1"}, {"Accept", "application/json"}};
    request.body = SecretText(c.body);
    auto answer = http.send(request);
    ASSERT_TRUE(answer.ok()) << c.method << " " << kind_name(answer.error().kind);
  }
  const auto seen = service.requests();
  // Requests are recorded in send order, so seen[i] lines up with cases[i].
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method);
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].path, "/m/" + cases[i].method);
    EXPECT_EQ(seen[i].query, "a=1&b=%20x");
    EXPECT_EQ(seen[i].body, cases[i].body);
    const std::string* trace = seen[i].header("x-trace");
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(*trace, "t-1");
    // No body type is invented for the caller.
    EXPECT_EQ(seen[i].header("content-type"), nullptr);
    // Only the empty POST must carry an explicit length of 0; the other empty-bodied methods are
    // not checked for the header.
    if (cases[i].method == "POST") {
      const std::string* length = seen[i].header("content-length");
      ASSERT_NE(length, nullptr);
      EXPECT_EQ(*length, "0");
    }
  }
}

// Each of these is refused before anything reaches the service.
TEST_F(HttpClientTest, NonHttpsUrlsAreRefusedBeforeSending) {
  // The host is the live service's port, so any refusal can come only from the scheme check, not
  // from an unreachable address.
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  const std::vector<std::string> urls = {
      "http://" + host + "/x",
      "HTTP://" + host + "/x",
      "ftp://" + host + "/x",
      "file:///etc/passwd",
      "//" + host + "/x",
      host + "/x",
      "",
      "https://",
      " https://" + host + "/x",
      "httpsx://" + host + "/x",
  };
  // Sampled before the loop, so only connections opened during the refused requests are counted.
  const long before = service.accepted_connections();
  const auto http = client();
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto answer = http.get(url);
    ASSERT_FALSE(answer.ok());
    // Wrong or missing scheme, empty text, a scheme with no host, a leading space and a longer
    // scheme name all give Scheme, and status stays 0 because no status line exists.
    EXPECT_EQ(answer.error().kind, HttpErrorKind::Scheme) << kind_name(answer.error().kind);
    EXPECT_EQ(answer.error().status, 0);
  }
  EXPECT_TRUE(service.requests().empty());
  // The control client's own connection may be the only one.
  EXPECT_LE(service.accepted_connections() - before, 1);
  // No failed handshakes shows that no TLS exchange toward the service was even begun.
  EXPECT_EQ(service.failed_handshakes(), 0);
}

TEST_F(HttpClientTest, UpperCaseHttpsSchemeIsAccepted) {
  service.add_rule({{"path", "/up"}, {"body", "ok"}});
  // The scheme is matched without regard to case for https itself, while HTTP in upper case was
  // refused in the test above.
  auto answer = client().get("HTTPS://127.0.0.1:" + std::to_string(service.port()) + "/up");
  ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
  EXPECT_EQ(answer->body.view(), "ok");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttps) {
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  service.add_rule({{"path", "/to-http"},
                    {"status", 302},
                    {"headers", {{"Location", "http://" + host + "/landing"}}}});
  service.add_rule({{"path", "/to-https"},
                    {"status", 307},
                    {"headers", {{"Location", "https://" + host + "/landing"}}}});
  service.add_rule(
      {{"path", "/relative"}, {"status", 301}, {"headers", {{"Location", "/landing"}}}});
  service.add_rule({{"path", "/landing"}, {"body", "landed"}});
  const auto http = client();
  // Sends a GET to path on the shared client with the given redirect mode.
  auto with = [&](const char* path, support::Redirects redirects) {
    HttpRequest request = get(path);
    request.redirects = redirects;
    return http.send(request);
  };

  // Followed by libcurl: a redirect to http fails before anything is sent there.
  auto refused = with("/to-http", support::Redirects::any_https);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Scheme) << kind_name(refused.error().kind);
  // Followed by hand: http is another origin, so the redirect is the answer.
  auto answered = with("/to-http", support::Redirects::same_origin);
  ASSERT_TRUE(answered.ok()) << kind_name(answered.error().kind);
  EXPECT_EQ(answered->status, 302);

  // Both modes follow an absolute https Location and a relative one on the same origin, and each
  // ends at /landing with 200.
  for (auto redirects : {support::Redirects::any_https, support::Redirects::same_origin}) {
    for (const char* path : {"/to-https", "/relative"}) {
      SCOPED_TRACE(path);
      auto followed = with(path, redirects);
      ASSERT_TRUE(followed.ok()) << kind_name(followed.error().kind);
      EXPECT_EQ(followed->status, 200);
      EXPECT_EQ(followed->body.view(), "landed");
    }
  }
  // Only the https landings arrived; the refused redirect was never fetched over http.
  std::vector<std::string> paths;
  for (const auto& r : service.requests()) paths.push_back(r.path);
  // /to-http appears twice, once per mode above. Then, per mode and per path, the redirecting path
  // is followed by its /landing; no fetch of /landing follows the 302 to http.
  EXPECT_EQ(paths, (std::vector<std::string>{"/to-http", "/to-http", "/to-https", "/landing",
                                             "/relative", "/landing", "/to-https", "/landing",
                                             "/relative", "/landing"}));
}

// A request that may carry a credential (every request unless it says
// otherwise) never reaches another origin through a redirect, not even with
// a connection: the redirect is its answer. A download may follow it.
TEST_F(HttpClientTest, CrossOriginRedirectsAreAnswersUnlessTheRequestAllowsThem) {
  // A second service on its own port is another origin. Its prefix rule answers any path with
  // "caught", so a followed redirect would show up there.
  DevService other;
  other.add_rule({{"path_prefix", "/"}, {"body", "caught"}});
  HttpOptions trusting_both;
  // The client trusts both services' certificates, so failing to reach other can only come from
  // the redirect rule, not from TLS trust.
  trusting_both.extra_ca_pem = service.ca_pem() + "\n" + other.ca_pem();
  auto built = support::HttpClient::build(trusting_both);
  ASSERT_TRUE(built.ok());
  const support::HttpClient http = std::move(built.value());
  const std::string secret = R"({"clientId":"id-1","clientToken":"secret-token"})";

  struct Shape {
    const char* name;
    std::string method;
    std::string body;
    bool streamed;
  };
  const std::vector<Shape> shapes = {
      {"json post", "POST", secret, false},
      {"put", "PUT", secret, false},
      {"get", "GET", "", false},
      {"streamed get", "GET", "", true},
  };
  (void)other.accepted_connections();  // the control connection, kept from here on
  // Counted after the control call, so any new connection opened during the loop shows as a
  // difference.
  const long connections_before = other.accepted_connections();
  // Five redirect statuses times four request shapes gives 20 sends, each of which must return the
  // redirect itself.
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::to_string(status) + " " + shape.name);
      service.reset();
      service.add_rule({{"path", "/moved"},
                        {"status", status},
                        {"body", "moved"},
                        {"headers", {{"Location", other.url("/caught")}}}});
      HttpRequest request = get("/moved");
      request.method = shape.method;
      request.body = SecretText(shape.body);
      std::vector<long> heads;
      std::string pieces;
      if (shape.streamed) {
        // With callbacks set, the head and the body go to them instead of the answer. Exactly one
        // head with the redirect status, and the body "moved", show that the redirect was
        // delivered rather than followed.
        request.on_head = [&](long head, std::optional<std::uint64_t>) {
          heads.push_back(head);
          return true;
        };
        request.on_piece = [&](std::string_view piece) {
          pieces.append(piece);
          return true;
        };
      }
      auto answer = http.send(request);
      ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
      EXPECT_EQ(answer->status, status);
      ASSERT_NE(answer->header("location"), nullptr);
      EXPECT_EQ(*answer->header("location"), other.url("/caught"));
      if (shape.streamed) {
        EXPECT_EQ(heads, std::vector<long>{status});
        EXPECT_EQ(pieces, "moved");
      } else {
        EXPECT_EQ(answer->body.view(), "moved");
      }
      // requests("/moved") filters by path; a single hit means the request was neither retried nor
      // re-sent.
      EXPECT_EQ(service.requests("/moved").size(), 1u);
    }
  }
  EXPECT_TRUE(other.requests().empty());
  // An unchanged count means not even a connection reached other, not only no request.
  EXPECT_EQ(other.accepted_connections(), connections_before);

  // A download says where it may go, and gets there.
  service.reset();
  service.add_rule(
      {{"path", "/feed"}, {"status", 302}, {"headers", {{"Location", other.url("/caught")}}}});
  // any_https allows the cross-origin hop, so this download lands on other with 200 and its body.
  HttpRequest download = get("/feed");
  download.redirects = support::Redirects::any_https;
  auto landed = http.send(download);
  ASSERT_TRUE(landed.ok()) << kind_name(landed.error().kind);
  EXPECT_EQ(landed->status, 200);
  EXPECT_EQ(landed->body.view(), "caught");
}

// Within the origin a redirect is followed: 303 (and 301 or 302 after a
// POST) asks for a GET without the body; any other repeats the request.
TEST_F(HttpClientTest, SameOriginRedirectsKeepOrDropTheBodyByStatus) {
  service.add_rule({{"path", "/landing"}, {"body", "landed"}});
  const std::string secret = R"({"clientToken":"t"})";
  struct Case {
    long status;
    std::string method;
    std::string landing_method;
    std::string landing_body;
  };
  // Each case gives the status, the first method, and the method and body expected at /landing.
  // For example, 302 after POST lands as a GET without the body, while 302 after PUT repeats the
  // PUT with the secret.
  const std::vector<Case> cases = {
      {301, "POST", "GET", ""},      {302, "POST", "GET", ""},      {303, "POST", "GET", ""},
      {307, "POST", "POST", secret}, {308, "POST", "POST", secret}, {303, "PUT", "GET", ""},
      {302, "PUT", "PUT", secret},   {308, "GET", "GET", ""},
  };
  const auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    service.reset();
    // The absolute Location carries a query, so the landing check also proves the query survives
    // the hop.
    service.add_rule({{"path", "/start"},
                      {"status", c.status},
                      {"headers", {{"Location", service.url("/landing?x=1")}}}});
    service.add_rule({{"path", "/landing"}, {"body", "landed"}});
    HttpRequest request = get("/start");
    request.method = c.method;
    // A GET sends no body, so the 308 GET case expects an empty body at the landing.
    request.body = SecretText(c.method == "GET" ? "" : secret);
    auto answer = http.send(request);
    ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.view(), "landed");
    const auto landed = service.requests("/landing");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].method, c.landing_method);
    EXPECT_EQ(landed[0].body, c.landing_body);
    EXPECT_EQ(landed[0].query, "x=1");
  }
}

TEST_F(HttpClientTest, RedirectLimits) {
  // Both follow modes must honour the same cap.
  for (auto redirects : {support::Redirects::any_https, support::Redirects::same_origin}) {
    service.reset();
    service.add_rule({{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}});
    service.add_rule({{"path", "/once"}, {"status", 302}, {"headers", {{"Location", "/end"}}}});
    service.add_rule({{"path", "/end"}, {"body", "end"}});

    HttpOptions limited;
    // The fourth 302 goes past the cap of three and is reported as a Transfer failure, not
    // returned as an answer.
    limited.max_redirects = 3;
    SCOPED_TRACE(redirects == support::Redirects::any_https ? "any https" : "same origin");
    HttpRequest loop = get("/loop");
    loop.redirects = redirects;
    auto looped = client(limited).send(loop);
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error().kind, HttpErrorKind::Transfer) << kind_name(looped.error().kind);
    EXPECT_EQ(service.requests("/loop").size(), 4u);  // the first request and three follows

    HttpOptions none;
    // Zero turns following off: the first 302 comes back as the answer, with its Location
    // untouched.
    none.max_redirects = 0;
    HttpRequest once = get("/once");
    once.redirects = redirects;
    auto unfollowed = client(none).send(once);
    ASSERT_TRUE(unfollowed.ok()) << kind_name(unfollowed.error().kind);
    EXPECT_EQ(unfollowed->status, 302);
    ASSERT_NE(unfollowed->header("location"), nullptr);
    EXPECT_EQ(*unfollowed->header("location"), "/end");
    EXPECT_TRUE(service.requests("/end").empty());
  }
}

TEST_F(HttpClientTest, TimeOuts) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds client_total;
    std::optional<milliseconds> request_total;
    json rule;
    bool times_out;
    long status_on_failure;
  };
  // request_total, when set, wins over client_total in either direction: 400 ms cuts a 20 s client
  // limit short, and 5 s lets an 800 ms answer through a 300 ms client limit. In the last case the
  // headers arrive at once but the body waits 4 s, so the failure carries status 200.
  const std::vector<Case> cases = {
      {"client limit, slow answer",
       milliseconds(400),
       std::nullopt,
       {{"path", "/slow"}, {"delay_ms", 4000}},
       true,
       0},
      {"request limit overrides a long client limit",
       milliseconds(20000),
       milliseconds(400),
       {{"path", "/slow"}, {"delay_ms", 4000}},
       true,
       0},
      {"request limit overrides a short client limit",
       milliseconds(300),
       milliseconds(5000),
       {{"path", "/slow"}, {"delay_ms", 800}, {"body", "late"}},
       false,
       0},
      {"limit covers reading the body",
       milliseconds(20000),
       milliseconds(400),
       {{"path", "/slow"}, {"body_delay_ms", 4000}, {"body", "late"}},
       true,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    service.add_rule(c.rule);
    HttpOptions options;
    options.total_timeout = c.client_total;
    auto request = get("/slow");
    request.total_timeout = c.request_total;
    const auto started = Clock::now();
    auto answer = client(options).send(request);
    const auto took = Clock::now() - started;
    if (c.times_out) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().kind, HttpErrorKind::Timeout) << kind_name(answer.error().kind);
      EXPECT_EQ(answer.error().status, c.status_on_failure);
      // 3000 ms is well below the 4000 ms delays, so passing shows that the limit ended the wait
      // rather than the answer finishing.
      EXPECT_LT(took, std::chrono::milliseconds(3000));
    } else {
      ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
      EXPECT_EQ(answer->body.view(), "late");
    }
  }
}

TEST_F(HttpClientTest, BodyLimit) {
  struct Case {
    const char* name;
    json rule;
    std::size_t max_body;
    bool too_large;
  };
  const std::string body(5000, 'b');
  // max_body is in bytes. 5000 bytes fail against 4999 and pass against 5000, both with a declared
  // length and chunked, and 0 lifts the limit for a 9 MiB body. The last two cases fail on the
  // declared length alone.
  const std::vector<Case> cases = {
      {"declared length over the limit", {{"body", body}}, 4999, true},
      {"streamed without a length, over the limit",
       {{"body", body}, {"chunked", true}},
       4999,
       true},
      {"declared length exactly the limit", {{"body", body}}, 5000, false},
      {"streamed exactly the limit", {{"body", body}, {"chunked", true}}, 5000, false},
      {"zero means no limit", {{"body", std::string(9 * 1024 * 1024, 'z')}}, 0, false},
      // Refused at the header, long before the promised bytes could arrive
      // (the service keeps the connection open for a while without sending them).
      {"huge declared length",
       {{"body", "tiny"}, {"content_length", 1000000000}, {"body_delay_ms", 3000}},
       1 << 20,
       true},
      {"length beyond 64 bits",
       {{"body", "tiny"}, {"headers", {{"Content-Length", "99999999999999999999999"}}}},
       1 << 20,
       true},
  };
  const auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    json rule = c.rule;
    rule["path"] = "/big";
    rule["status"] = 200;
    service.add_rule(rule);
    auto request = get("/big");
    request.max_body = c.max_body;
    const auto started = Clock::now();
    auto answer = http.send(request);
    if (c.too_large) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().kind, HttpErrorKind::TooLarge) << kind_name(answer.error().kind);
      EXPECT_EQ(answer.error().status, 200);  // the status line had arrived
      // 2500 ms is shorter than the 3000 ms body delay, so the huge-length case passes only if it
      // is refused at the header.
      EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
    } else {
      ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
      EXPECT_EQ(answer->body.size(),
                rule.contains("body") ? rule["body"].get<std::string>().size() : 0);
    }
  }

  // Without a limit, a huge declared length claims no memory of its own: the
  // short body ends in a cut-off answer, not a failed allocation.
  service.reset();
  // Declares 10^12 bytes but sends 4. With no limit the connection ends early, which gives
  // Transfer with the status already seen, not an allocation failure.
  service.add_rule({{"path", "/big"}, {"body", "tiny"}, {"content_length", 1000000000000LL}});
  auto request = get("/big");
  request.max_body = 0;
  auto answer = http.send(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Transfer) << kind_name(answer.error().kind);
  EXPECT_EQ(answer.error().status, 200);
}

TEST_F(HttpClientTest, BrokenAnswersFailWithTheStatusWhenOneArrived) {
  struct Case {
    const char* name;
    json rule;
    long status;
  };
  // Status 0 means no status line arrived; otherwise it is the status from the line that did. The
  // chunked case is cut at 20000 of its 40000 bytes.
  const std::vector<Case> cases = {
      {"dropped before any answer", {{"close", true}}, 0},
      {"cut off after the headers",
       {{"status", 200}, {"body", std::string(1000, 'c')}, {"cut_after", 100}},
       200},
      {"chunked body cut off",
       {{"status", 201},
        {"body", std::string(40000, 'c')},
        {"chunked", true},
        {"cut_after", 20000}},
       201},
      {"shorter than declared", {{"status", 500}, {"body", "short"}, {"content_length", 50}}, 500},
  };
  const auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    json rule = c.rule;
    rule["path"] = "/broken";
    service.add_rule(rule);
    auto answer = http.get(service.url("/broken"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpErrorKind::Transfer) << kind_name(answer.error().kind);
    EXPECT_EQ(answer.error().status, c.status);
  }
  // The pooled handle recovers: the next request on the same client succeeds.
  service.add_rule({{"path", "/fine"}, {"body", "fine"}});
  auto after = http.get(service.url("/fine"));
  ASSERT_TRUE(after.ok()) << kind_name(after.error().kind);
  EXPECT_EQ(after->body.view(), "fine");
}

// Runs the CA-making script into folder and returns the ca.pem it wrote. An empty string means the
// command failed, which the caller asserts against.
std::string other_ca_pem(const std::filesystem::path& folder) {
  const std::string command = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                              "/tools/devservice/make_ca.py " + folder.string() + " > /dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return test_doubles::dev_service_detail::read_all(folder / "ca.pem");
}

TEST_F(HttpClientTest, UntrustedServerFailsToConnectAndSendsNothing) {
  test_doubles::TempFolder other;
  const std::string foreign_ca = other_ca_pem(other.path());
  ASSERT_FALSE(foreign_ca.empty());
  struct Case {
    const char* name;
    std::string extra_ca;
  };
  // The service's certificate was signed by none of these: the system's roots alone, a freshly
  // made unrelated authority, and PEM whose body does not decode.
  const std::vector<Case> cases = {
      {"only the system's authorities", ""},
      {"another test authority", foreign_ca},
      {"unusable PEM", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"},
  };
  service.add_rule({{"path", "/secret"}, {"body", "should not be read"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions options;
    options.extra_ca_pem = c.extra_ca;
    auto built = support::HttpClient::build(options);
    // Building succeeds even with unusable PEM; the failure shows only when connecting, as Connect
    // with status 0.
    ASSERT_TRUE(built.ok());
    auto answer = built->post_json(service.url("/secret"), SecretText("{\"clientToken\":\"x\"}"));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpErrorKind::Connect) << kind_name(answer.error().kind);
    EXPECT_EQ(answer.error().status, 0);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpClientTest, NothingListeningFailsToConnect) {
  // A port that is bound but not listening refuses connections, and stays
  // ours (no service started by a parallel test can take it) until closed.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  // The zeroed address has port 0, so bind lets the kernel pick a free port on loopback, and
  // getsockname reads that port back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The socket is closed only after the request, so the port stays reserved and refusing for the
  // whole attempt.
  auto answer = client().get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  ::close(probe);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, HttpErrorKind::Connect) << kind_name(answer.error().kind);
}

TEST_F(HttpClientTest, HeaderLinesCannotBeInjected) {
  service.add_rule({{"path", "/h"}, {"body", "ok"}});
  // Values with CR LF or a bare LF, and names with CR LF, a space, a trailing colon or nothing at
  // all, must each be refused before sending, as Transfer.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Ok", "a\r\nX-Injected: 1"},
      {"X-Ok", "a\nb"},
      {"X-Bad\r\nX-Injected", "1"},
      {"X Space", "1"},
      {"X-Colon:", "1"},
      {"", "1"},
  };
  const auto http = client();
  for (const auto& header : headers) {
    SCOPED_TRACE(header.first + " = " + header.second);
    auto request = get("/h");
    request.headers = {header};
    auto answer = http.send(request);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().kind, HttpErrorKind::Transfer);
  }
  // Methods with a space, empty, or CR LF must fail on a fresh client; only the failure is
  // checked, not its kind.
  for (const std::string method : {"GET X", "", "GE\r\nT"}) {
    auto request = get("/h");
    request.method = method;
    EXPECT_FALSE(client().send(request).ok()) << method;
  }
  // An empty record proves that none of the refused requests reached the service.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpClientTest, ConnectionsAreReusedAcrossRequestsAndCopies) {
  service.add_rule({{"path_prefix", "/r/"}, {"body", "again"}});
  const auto http = client();
  const long before = service.accepted_connections();
  for (int i = 0; i < 4; ++i) {
    auto answer = http.get(service.url("/r/" + std::to_string(i)));
    ASSERT_TRUE(answer.ok()) << kind_name(answer.error().kind);
  }
  // The copy is taken after four requests, so reusing the same connection shows that the pool is
  // shared with the copy rather than rebuilt.
  const support::HttpClient copy = http;  // copies share the pool
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(copy.get(service.url("/r/copy")).ok());
  }
  const auto seen = service.requests("/r/");
  ASSERT_EQ(seen.size(), 6u);
  // All six requests carry the connection id the service recorded, and only one new connection was
  // accepted.
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection) << r.path;
  EXPECT_EQ(service.accepted_connections() - before, 1);
}

TEST_F(HttpClientTest, APostIsNeverSentTwiceWhenItsConnectionDrops) {
  // A warm connection first, so that the POST could reuse it.
  service.add_rule({{"path", "/warm"}, {"body", "ok"}});
  // The close rule drops the connection without any answer.
  service.add_rule({{"path", "/once"}, {"close", true}});
  const auto http = client();
  ASSERT_TRUE(http.get(service.url("/warm")).ok());
  auto answer = http.post_json(service.url("/once"), SecretText("{}"));
  ASSERT_FALSE(answer.ok());
  // Status 0 and a single recorded /once show the dropped POST was not retried on a fresh
  // connection.
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_EQ(service.requests("/once").size(), 1u);
}

TEST_F(HttpClientTest, OnlyRepeatablePostsRideAKeptConnection) {
  service.add_rule({{"path_prefix", "/p/"}, {"body", "ok"}});
  const auto http = client();
  ASSERT_TRUE(http.get(service.url("/p/warm")).ok());
  const long before = service.accepted_connections();
  // Repeatable::yes lets these POSTs reuse the warmed connection, so no new connection is
  // accepted.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        http.post_json(service.url("/p/poll"), SecretText("{}"), support::Repeatable::yes).ok());
  }
  EXPECT_EQ(service.accepted_connections() - before, 0);
  for (int i = 0; i < 2; ++i) {
    // Default POSTs each open their own connection: two sends give two new connections.
    ASSERT_TRUE(http.post_json(service.url("/p/once"), SecretText("{}")).ok());
  }
  EXPECT_EQ(service.accepted_connections() - before, 2);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  const auto http = client();
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread's tags differ; the client and counter are shared by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        // /__echo returns the request's query as JSON, so each thread can check that it got its
        // own answer and not another thread's.
        auto answer = http.get(service.url("/__echo?tag=" + tag));
        if (!answer.ok()) {
          ++wrong;
          continue;
        }
        const auto echoed = json::parse(answer->body.view());
        if (answer->status != 200 || echoed.at("query") != "tag=" + tag) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto seen = service.requests("/__echo");
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<long> connections;
  for (const auto& r : seen) connections.insert(r.connection);
  // Pooled handles keep their connections: far fewer than one per request.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kThreads * 2));
}

TEST(HttpTestTrust, ReadsTheNamedFileOnly) {
  test_doubles::TempFolder folder;
  const auto file = folder / "ca.pem";
  {
    std::ofstream out(file);
    out << "PEM TEXT\n";
  }
  ::setenv("CORVANE_DEV_CA_FILE", file.c_str(), 1);
  EXPECT_EQ(support::http_test_trust(), "PEM TEXT\n");
  ::setenv("CORVANE_DEV_CA_FILE", (folder / "missing.pem").c_str(), 1);
  EXPECT_EQ(support::http_test_trust(), "");
  ::unsetenv("CORVANE_DEV_CA_FILE");
  EXPECT_EQ(support::http_test_trust(), "");
}

}  // namespace
