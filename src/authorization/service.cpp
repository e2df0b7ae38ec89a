/*
 * Builds the state and PKCE values and the bodies of the four browser-authorization calls (create,
 * status, cancel and redeem), sends them and checks the answers. generate_authorization makes the
 * state, verifier and challenge that create_request sends. The request id and verifier then drive
 * poll_status and cancel_request, and the callback's code with the same verifier drives redeem.
 * Bodies that hold the verifier are written straight into SecretText. The create body carries only
 * the challenge, so it goes through the ordinary compact JSON writer.
 */
#include "authorization/service.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <utility>

#include "authorization/secret_json.h"
#include "build_constants.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace authorization {
namespace {

// 32 random bytes in unpadded Base64 take ceil(256 / 6) = 43 characters, so every generated state
// and verifier passes is_token.
constexpr std::size_t kTokenLength = 43;

void ensure_sodium() {
  // sodium_init is idempotent and safe to call from several threads.
  if (sodium_init() < 0) {
    // Without a working random source nothing secure can be generated; the
    // library only fails here when the system offers no entropy at all.
    std::terminate();
  }
}

std::string urlsafe_base64(const unsigned char* bytes, std::size_t length) {
  // The computed length leaves room for a terminating NUL: for 32 bytes it is 44, and the string
  // is cut back to 43 below.
  std::string out(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, length,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

// Plain concatenation: an origin ending in "/" would give a doubled slash, because every path here
// begins with "/".
std::string url(const std::string& origin, std::string_view path) {
  std::string out = origin;
  out += path;
  return out;
}

}  // namespace

// The length is checked first; any non-ASCII byte then fails, because each byte of a multibyte
// character lies outside the allowed set.
bool is_token(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string pkce_challenge(std::string_view verifier) {
  ensure_sodium();
  // SHA-256 gives 32 bytes, which encode to 43 characters, the same length as the verifier.
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return urlsafe_base64(digest.data(), digest.size());
}

GeneratedAuthorization generate_authorization() {
  ensure_sodium();
  // One buffer serves both draws. The second draw overwrites the state's bytes, and the buffer is
  // zeroed afterwards, so the verifier's raw bytes do not stay on the stack.
  std::array<unsigned char, 32> bytes{};
  GeneratedAuthorization out;

  randombytes_buf(bytes.data(), bytes.size());
  out.state = urlsafe_base64(bytes.data(), bytes.size());

  randombytes_buf(bytes.data(), bytes.size());
  out.verifier = support::SecretText::take(urlsafe_base64(bytes.data(), bytes.size()));
  sodium_memzero(bytes.data(), bytes.size());

  // The challenge hashes the encoded verifier text, not the raw random bytes, as S256 expects.
  out.challenge = pkce_challenge(out.verifier.view());
  return out;
}

bool valid_request_record(const CreateRequestRecord& record, support::SystemTime now) {
  if (!is_token(record.id)) return false;
  // size() counts bytes, and the loop then requires each of the six to be an ASCII digit.
  if (record.confirmation_code.size() != 6) return false;
  for (char c : record.confirmation_code) {
    if (c < '0' || c > '9') return false;
  }
  auto expires = support::parse_rfc3339(record.expires_at);
  // An expiry that cannot be parsed fails, and so does one equal to now, since the comparison is
  // strict.
  return expires && *expires > now;
}

std::string create_request_body(const CreateRequest& request) {
  // The keys are written in the order they are assigned below.
  support::OrderedJson body = support::OrderedJson::object();
  body["displayName"] = request.display_name;
  body["hostname"] = request.hostname;
  body["username"] = request.username;
  body["platform"] = std::string(build_constants::kServicePlatform);
  body["providers"] = request.providers;
  body["state"] = request.state;
  body["codeChallenge"] = request.code_challenge;
  body["codeChallengeMethod"] = "S256";
  body["redirectUri"] = std::string(kRedirectUri);
  body["confirmation"] = "code";
  // Without an activation scope the key is left out rather than written as null.
  if (request.activation_scope) body["activationScope"] = *request.activation_scope;
  return support::write_compact(body);
}

support::SecretText verifier_body(const support::SecretText& verifier) {
  support::SecretText out;
  // The fixed text plus two quotes and the brace come to 19 characters, so a 43-character verifier
  // needs 62, which fits the reserve without growing.
  out.reserve(verifier.size() + 20);
  out.append("{\"codeVerifier\":");
  append_json_string(out, verifier.view());
  out.append('}');
  return out;
}

support::SecretText redeem_body(std::string_view code, const support::SecretText& verifier) {
  support::SecretText out;
  // The fixed text is 8 + 16 characters, plus four quotes and a brace, which makes 29 and fits the
  // extra 32.
  out.reserve(code.size() + verifier.size() + 32);
  out.append("{\"code\":");
  append_json_string(out, code);
  out.append(",\"codeVerifier\":");
  append_json_string(out, verifier.view());
  out.append('}');
  return out;
}

std::optional<CreateRequestRecord> read_create_response(std::string_view body) {
  // With duplicate keys refused, an answer that repeats a key is unusable rather than having one
  // of its values win.
  auto json = support::parse_strict(body, support::DuplicateKeys::Refuse);
  if (!json || !json->is_object()) return std::nullopt;
  const support::Json* request = support::get_object(*json, "request");
  if (!request) return std::nullopt;
  const std::string* id = support::get_string(*request, "id");
  const std::string* expires = support::get_string(*request, "expiresAt");
  const std::string* code = support::get_string(*request, "confirmationCode");
  // All three must be strings; their contents are checked later by valid_request_record.
  if (!id || !expires || !code) return std::nullopt;
  return CreateRequestRecord{*id, *expires, *code};
}

std::optional<PollResponse> read_poll_response(std::string_view body) {
  auto json = support::parse_strict(body, support::DuplicateKeys::Refuse);
  if (!json || !json->is_object()) return std::nullopt;
  const std::string* status = support::get_string(*json, "status");
  if (!status) return std::nullopt;
  PollResponse out;
  static constexpr std::pair<std::string_view, PollStatus> kStatuses[] = {
      {"pending", PollStatus::Pending},     {"approved", PollStatus::Approved},
      {"denied", PollStatus::Denied},       {"expired", PollStatus::Expired},
      {"cancelled", PollStatus::Cancelled}, {"redeemed", PollStatus::Redeemed},
  };
  bool known = false;
  // There is no break, but the names are distinct, so at most one entry matches.
  for (const auto& [name, value] : kStatuses) {
    if (*status == name) {
      out.status = value;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  // An absent or null callbackUri leaves callback_uri empty, but one of any other type, such as a
  // number, makes the whole answer unusable.
  if (json->contains("callbackUri") && !support::is_null_member(*json, "callbackUri")) {
    const std::string* uri = support::get_string(*json, "callbackUri");
    if (!uri) return std::nullopt;
    out.callback_uri = *uri;
  }
  return out;
}

std::optional<std::string> redemption_client_id(const support::SecretText& answer) {
  auto json = support::parse_strict(answer, support::DuplicateKeys::Refuse);
  if (!json) return std::nullopt;
  std::optional<std::string> id;
  if (json->is_object()) {
    if (const support::Json* client = support::get_object(*json, "client")) {
      if (const std::string* text = support::get_string(*client, "id")) {
        // An id of 0 or more than 64 bytes gives nullopt. The id is copied out before the tree is
        // wiped.
        if (!text->empty() && text->size() <= 64) id = *text;
      }
    }
  }
  // The parsed tree holds the credential answer, so it is wiped on every path that got this far,
  // whether an id was found or not.
  support::wipe_json(*json);
  return id;
}

support::SecretText utf8_lossy(const support::SecretText& bytes) {
  support::SecretText out;
  out.reserve(bytes.size());
  support::utf8::append_replacing_invalid(out, bytes.view());
  return out;
}

support::Result<CreateRequestRecord, CreateFailure> create_request(
    const support::HttpClient& client, const std::string& api_origin, const CreateRequest& request,
    support::Clock& clock) {
  auto answer = client.post_json(url(api_origin, "/v1/browser-authorizations"),
                                 support::SecretText(create_request_body(request)));
  if (!answer) {
    // An error result still carries the status line when one arrived, so a 404 there counts as the
    // feature missing; status 0 counts as the service being unavailable.
    if (answer.error().status == 404) return support::fail(CreateFailure::FeatureUnavailable);
    return support::fail(CreateFailure::ServiceUnavailable);
  }
  if (answer->status == 404) return support::fail(CreateFailure::FeatureUnavailable);
  if (!support::is_success(answer->status)) return support::fail(CreateFailure::ServiceUnavailable);
  auto record = read_create_response(answer->body.view());
  // The expiry is compared with the clock, so a request that arrives already expired is refused
  // like a malformed one.
  if (!record || !valid_request_record(*record, clock.now())) {
    return support::fail(CreateFailure::ServiceUnavailable);
  }
  return std::move(*record);
}

std::optional<PollResponse> poll_status(const support::HttpClient& client,
                                        const std::string& api_origin,
                                        const std::string& request_id,
                                        const support::SecretText& verifier) {
  // The request id goes into the path unescaped; ids from create_request have passed is_token and
  // hold only path-safe characters.
  auto answer =
      client.post_json(url(api_origin, "/v1/browser-authorizations/" + request_id + "/status"),
                       verifier_body(verifier));
  // Transport errors, non-2xx statuses and bad bodies all give nullopt, so the poll cannot tell
  // them apart.
  if (!answer || !support::is_success(answer->status)) return std::nullopt;
  return read_poll_response(answer->body.view());
}

void cancel_request(const support::HttpClient& client, const std::string& api_origin,
                    const std::string& request_id, const support::SecretText& verifier) {
  (void)client.post_json(url(api_origin, "/v1/browser-authorizations/" + request_id + "/cancel"),
                         verifier_body(verifier));
}

support::Result<support::SecretText, RedeemFailure> redeem(const support::HttpClient& client,
                                                           const std::string& api_origin,
                                                           std::string_view code,
                                                           const support::SecretText& verifier) {
  auto answer = client.post_json(url(api_origin, "/v1/browser-authorizations/redeem"),
                                 redeem_body(code, verifier));
  if (!answer) {
    // A status line that arrived before the failure still tells whether the
    // service refused; only an unknown outcome counts as lost.
    long status = answer.error().status;
    // With the error, status 500 gives Failed; status 0, or a 2xx status line followed by a
    // failure, gives ResultLost, because the service may have redeemed the code.
    if (status != 0 && !support::is_success(status)) return support::fail(RedeemFailure::Failed);
    return support::fail(RedeemFailure::ResultLost);
  }
  if (!support::is_success(answer->status)) return support::fail(RedeemFailure::Failed);
  // Any 2xx body is returned after lossy conversion; its content is checked later by the caller.
  return utf8_lossy(answer->body);
}

}  // namespace authorization
