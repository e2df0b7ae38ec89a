// The values and texts that cross the wire or reach the window: tokens, PKCE,
// request bodies, the service's answers, user input and the status record.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "authorization/account.h"
#include "authorization/client_session.h"
#include "authorization/commands.h"
#include "authorization/failures.h"
#include "authorization/machine.h"
#include "authorization/service.h"
#include "authorization/status_json.h"
#include "support/json.h"
#include "support/rfc3339.h"

namespace {

using namespace authorization;
using support::SecretText;

// A token is exactly 43 bytes, all from A–Z, a–z, 0–9, '-' and '_'. 43 is the unpadded base64url
// length of a 32-byte value: 256 bits at 6 bits a character rounds up to 43.
TEST(Tokens, ExactlyFortyThreeUrlSafeCharacters) {
  const std::string ok(43, 'a');
  EXPECT_TRUE(is_token(ok));
  EXPECT_TRUE(is_token("ABCxyz019-_" + std::string(32, 'Z')));
  // The cases cover one byte short, one byte long, the padded and plain base64 characters '+', '/'
  // and '=', a space, and the empty string.
  for (const std::string& bad :
       {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "+",
        std::string(42, 'a') + "/", std::string(42, 'a') + "=", std::string(42, 'a') + " ",
        std::string(41, 'a') + "\xc3\xa9", std::string()}) {
    EXPECT_FALSE(is_token(bad)) << bad;
  }
}

// The challenge is the SHA-256 of the verifier's text in unpadded base64url, so a 43-character
// verifier gives a 43-character challenge, as here.
TEST(Pkce, ChallengeIsUrlSafeSha256OfTheVerifier) {
  // The published S256 example pair.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Twenty runs: each state and verifier must be a token, each challenge must be derived from its
// own verifier, and the state must differ from the verifier.
TEST(Pkce, GeneratedValuesAreFreshTokensThatBelongTogether) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    GeneratedAuthorization g = generate_authorization();
    EXPECT_TRUE(is_token(g.state));
    EXPECT_TRUE(is_token(g.verifier.view()));
    EXPECT_EQ(g.challenge, pkce_challenge(g.verifier.view()));
    EXPECT_NE(g.state, std::string(g.verifier.view()));
    // insert().second is false on a repeat, so all forty values across the twenty runs must be
    // distinct.
    EXPECT_TRUE(seen.insert(g.state).second);
    EXPECT_TRUE(seen.insert(std::string(g.verifier.view())).second);
  }
}

// A record passes only if its id is a token, its expiry parses as RFC 3339 and is strictly later
// than now once offsets are applied, and its code is exactly six ASCII digits.
TEST(RequestRecord, OnlyUsableRecordsPass) {
  const auto now = *support::parse_rfc3339("2026-01-01T00:00:00Z");
  const std::string id(43, 'i');
  struct Case {
    CreateRequestRecord record;
    bool valid;
  };
  const Case cases[] = {
      {{id, "2026-01-01T00:10:00Z", "012345"}, true},
      {{id, "2026-01-01T03:00:01+03:00", "999999"}, true},   // one second later, other offset
      {{id, "2026-01-01T00:00:00Z", "012345"}, false},       // equal to now
      {{id, "2026-01-01T03:00:00+03:00", "012345"}, false},  // equal, other offset
      {{id, "2025-12-31T23:59:59Z", "012345"}, false},
      {{id, "tomorrow", "012345"}, false},
      {{id, "2026-01-01 00:10:00", "012345"}, false},
      {{id, "2026-01-01T00:10:00Z", "01234"}, false},
      {{id, "2026-01-01T00:10:00Z", "0123456"}, false},
      {{id, "2026-01-01T00:10:00Z", "01234a"}, false},
      {{id, "2026-01-01T00:10:00Z", "\xd9\xa1\xd9\xa2\xd9\xa3"}, false},  // non-ASCII digits
      {{std::string(42, 'i'), "2026-01-01T00:10:00Z", "012345"}, false},
      {{std::string(44, 'i'), "2026-01-01T00:10:00Z", "012345"}, false},
      {{std::string(42, 'i') + "+", "2026-01-01T00:10:00Z", "012345"}, false},
      {{std::string(42, 'i') + "/", "2026-01-01T00:10:00Z", "012345"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_request_record(c.record, now), c.valid)
        << c.record.id << " " << c.record.expires_at << " " << c.record.confirmation_code;
  }
}

// The create body is compact JSON in a fixed key order. platform, codeChallengeMethod, redirectUri
// and confirmation are constants. Quotes are escaped, non-ASCII text is written as is, and the
// hostname is sent without trimming.
TEST(RequestBodies, AreCompactInTheServiceKeyOrder) {
  CreateRequest request;
  request.display_name = "Мой \"Mac\"";
  request.hostname = " host ";
  request.username = "ann";
  request.providers = {"claude", "kimi"};
  request.state = "S";
  request.code_challenge = "C";
  EXPECT_EQ(create_request_body(request),
            "{\"displayName\":\"Мой \\\"Mac\\\"\",\"hostname\":\" host \",\"username\":\"ann\","
            "\"platform\":\"linux\",\"providers\":[\"claude\",\"kimi\"],\"state\":\"S\","
            "\"codeChallenge\":\"C\",\"codeChallengeMethod\":\"S256\","
            "\"redirectUri\":\"corvane://auth/callback\",\"confirmation\":\"code\"}");
  // Once activation_scope is set, it is added as the last key; it is absent from the body above,
  // where it was unset.
  request.activation_scope = "selected_projects";
  EXPECT_EQ(support::parse_strict(create_request_body(request))->at("activationScope"),
            "selected_projects");
  EXPECT_TRUE(
      create_request_body(request).ends_with(",\"activationScope\":\"selected_projects\"}"));

  // Both bodies hold the verifier, so they come back as SecretText and are compared through
  // view().
  EXPECT_EQ(verifier_body(SecretText("v1")).view(), "{\"codeVerifier\":\"v1\"}");
  EXPECT_EQ(redeem_body("c1", SecretText("v1")).view(),
            "{\"code\":\"c1\",\"codeVerifier\":\"v1\"}");
  EXPECT_EQ(client_session_request("id\"1", "tok\\\n\x01").view(),
            "{\"clientId\":\"id\\\"1\",\"clientToken\":\"tok\\\\\\n\\u0001\"}");
}

// Reading is strict about shape but not content. Extra keys and surrounding white space are
// accepted. A repeated key, a missing or non-string field, a null request, trailing text, a
// non-object, non-JSON and an empty body are all refused. Values such as "I" and "E" are not
// checked here; valid_request_record checks them.
TEST(ServiceAnswers, CreateAnswerIsReadStrictly) {
  const std::string record = R"("id":"I","expiresAt":"E","confirmationCode":"123456")";
  struct Case {
    std::string body;
    bool usable;
  };
  const Case cases[] = {
      {"{\"request\":{" + record + "}}", true},
      {"{\"request\":{" + record + ",\"extra\":1},\"more\":[]}", true},
      {" {\"request\":{" + record + "}} \n", true},
      {"{\"request\":{" + record + ",\"id\":\"J\"}}", false},       // a key twice
      {"{\"request\":{\"id\":\"I\",\"expiresAt\":\"E\"}}", false},  // missing key
      {"{\"request\":{\"id\":1,\"expiresAt\":\"E\",\"confirmationCode\":\"123456\"}}", false},
      {"{\"request\":{\"id\":\"I\",\"expiresAt\":\"E\",\"confirmationCode\":123456}}", false},
      {"{\"request\":null}", false},
      {"{\"request\":{" + record + "}}{}", false},
      {"[]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_create_response(c.body).has_value(), c.usable) << c.body;
  }
  auto read = read_create_response("{\"request\":{" + record + "}}");
  // Keys are read by name, so the record comes out in struct order: id, expiresAt,
  // confirmationCode.
  EXPECT_EQ(*read, (CreateRequestRecord{"I", "E", "123456"}));
}

// Only the six lowercase status words are accepted; another spelling and a different case are both
// refused. callbackUri is optional and a null counts as absent, but a non-string value refuses the
// whole answer, as does a repeated status key.
TEST(ServiceAnswers, PollAnswerNamesOneOfSixStatuses) {
  struct Case {
    std::string body;
    std::optional<PollStatus> status;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {R"({"status":"pending"})", PollStatus::Pending, std::nullopt},
      {R"({"status":"approved","callbackUri":"corvane://x"})", PollStatus::Approved, "corvane://x"},
      {R"({"status":"approved"})", PollStatus::Approved, std::nullopt},
      {R"({"status":"denied","callbackUri":null})", PollStatus::Denied, std::nullopt},
      {R"({"status":"expired","other":true})", PollStatus::Expired, std::nullopt},
      {R"({"status":"cancelled"})", PollStatus::Cancelled, std::nullopt},
      {R"({"status":"redeemed"})", PollStatus::Redeemed, std::nullopt},
      {R"({"status":"canceled"})", std::nullopt, std::nullopt},
      {R"({"status":"Pending"})", std::nullopt, std::nullopt},
      {R"({"status":1})", std::nullopt, std::nullopt},
      {R"({"status":"approved","callbackUri":5})", std::nullopt, std::nullopt},
      {R"({"status":"pending","status":"pending"})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
      {R"(<html>)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_poll_response(c.body);
    ASSERT_EQ(read.has_value(), c.status.has_value()) << c.body;
    if (read) {
      EXPECT_EQ(read->status, *c.status) << c.body;
      EXPECT_EQ(read->callback_uri, c.uri) << c.body;
    }
  }
}

// The client id must be a string of 1 to 64 bytes inside a "client" object; 64 passes and 65
// fails. Other keys, the token among them, are ignored. The body is taken as SecretText because it
// can hold the client token.
TEST(ServiceAnswers, RedemptionClientIdIsOneToSixtyFourBytes) {
  struct Case {
    std::string body;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"client":{"id":"c1","clientToken":"t"},"releaseTrust":null,"x":1})", "c1"},
      {"{\"client\":{\"id\":\"" + std::string(64, 'x') + "\"}}", std::string(64, 'x')},
      {"{\"client\":{\"id\":\"" + std::string(65, 'x') + "\"}}", std::nullopt},
      {R"({"client":{"id":""}})", std::nullopt},
      {R"({"client":{"id":7}})", std::nullopt},
      {R"({"client":{"id":"a","id":"b"}})", std::nullopt},
      {R"({"client":"c1"})", std::nullopt},
      {R"({"id":"c1"})", std::nullopt},
      {"plain text", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redemption_client_id(SecretText(c.body)), c.id) << c.body;
  }
}

// Valid input, four-byte sequences included, comes back unchanged. Each maximal invalid subpart
// becomes one copy of r.
TEST(ServiceAnswers, InvalidUtf8IsReplacedPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"Мой", "Мой"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut-off sequence is one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xE0\x80\x80", r + r + r},          // overlong: every byte on its own
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(SecretText(c.in)).view(), c.out);
  }
}

// The name is trimmed of white space at both ends, Unicode white space included, and then limited
// to 200 characters rather than bytes: 200 two-byte letters pass and 201 fail. Line breaks inside
// the name, and a name left empty after trimming, are refused.
TEST(StartInput, ValidationTable) {
  const std::string cyrillic200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string name;
    std::vector<std::string> providers;
    std::optional<std::string> sent_name;  // nullopt: refused
    const core::CommandFailure* failure = nullptr;
    std::vector<std::string> sent_providers = {};
  };
  const auto* name_message = &failures::kInvalidDisplayName;
  const auto* providers_message = &failures::kInvalidProviders;
  // Providers must be non-empty, free of duplicates and drawn from a fixed lowercase set; the
  // comparison is case-sensitive. The order given is kept as sent.
  const Case cases[] = {
      {"Work Mac", {"claude", "kimi"}, "Work Mac", nullptr, {"claude", "kimi"}},
      {"  Work Mac \t", {"codex"}, "Work Mac", nullptr, {"codex"}},
      {"\xE3\x80\x80Mac\xC2\xA0", {"codex"}, "Mac", nullptr, {"codex"}},  // Unicode white space
      {cyrillic200, {"cursor"}, cyrillic200, nullptr, {"cursor"}},        // 200 letters, 400 bytes
      {cyrillic200 + "ж", {"cursor"}, std::nullopt, name_message},
      {"Work\nMac", {"codex"}, std::nullopt, name_message},
      {"Work\rMac", {"codex"}, std::nullopt, name_message},
      {"   ", {"codex"}, std::nullopt, name_message},
      {"", {"codex"}, std::nullopt, name_message},
      {"Mac", {"codex", "codex"}, std::nullopt, providers_message},
      {"Mac", {"Claude"}, std::nullopt, providers_message},
      {"Mac", {"claude", "vim"}, std::nullopt, providers_message},
      {"Mac", {}, std::nullopt, providers_message},
      {"   ", {}, std::nullopt, name_message},  // the name is checked first
      {"Mac",
       {"opencode", "kimi", "codex", "claude", "cursor"},
       "Mac",
       nullptr,
       {"opencode", "kimi", "codex", "claude", "cursor"}},
  };
  for (const auto& c : cases) {
    // The third field is the activation scope, left empty so that only name and providers are
    // checked.
    auto result = validate_input({c.name, c.providers, std::nullopt});
    if (c.sent_name) {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(result->display_name, *c.sent_name);
      EXPECT_EQ(result->providers, c.sent_providers);
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), *c.failure) << c.name;
    }
  }
}

// The argument can be an object with named keys or an array of name, providers and an optional
// scope. The scope may be a string or null. Its text is not checked here, so "ALL" passes through
// as given, but a non-string scope, a fourth array item, a missing field or a non-string provider
// makes the argument unreadable.
TEST(StartInput, ArgumentIsReadAsObjectOrArray) {
  struct Case {
    const char* json;
    bool readable;
    std::optional<std::string> scope = std::nullopt;
  };
  const Case cases[] = {
      {R"({"displayName":"M","providers":["kimi"]})", true},
      {R"({"displayName":"M","providers":["kimi"],"activationScope":null})", true},
      {R"({"displayName":"M","providers":["kimi"],"activationScope":"all_projects","x":1})", true,
       "all_projects"},
      {R"({"displayName":"M","providers":["kimi"],"activationScope":"ALL"})", true, "ALL"},
      {R"(["M",["kimi"]])", true},
      {R"(["M",["kimi"],"selected_projects"])", true, "selected_projects"},
      {R"(["M",["kimi"],null])", true},
      {R"(["M",["kimi"],null,1])", false},
      {R"(["M"])", false},
      {R"({"providers":["kimi"]})", false},
      {R"({"displayName":"M"})", false},
      {R"({"displayName":1,"providers":["kimi"]})", false},
      {R"({"displayName":"M","providers":"kimi"})", false},
      {R"({"displayName":"M","providers":["kimi",1]})", false},
      {R"({"displayName":"M","providers":["kimi"],"activationScope":true})", false},
      {R"("M")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto json = support::parse_strict(c.json);
    // Every case is valid JSON, so each refusal below comes from read_start_input and not from the
    // parser.
    ASSERT_TRUE(json) << c.json;
    auto input = read_start_input(*json);
    ASSERT_EQ(input.has_value(), c.readable) << c.json;
    if (input) {
      EXPECT_EQ(input->display_name, "M");
      EXPECT_EQ(input->providers, std::vector<std::string>{"kimi"});
      EXPECT_EQ(input->activation_scope, c.scope) << c.json;
    }
  }
}

// A name is sent as given, untrimmed, when it has a non-blank character and is valid UTF-8.
// Otherwise, including when it is absent, a fixed fallback is sent instead.
TEST(Machine, HostAndUserNamesFallBack) {
  EXPECT_EQ(host_name_to_send(std::string("mac.local")), "mac.local");
  EXPECT_EQ(host_name_to_send(std::string(" mac ")), " mac ");  // sent untrimmed
  EXPECT_EQ(host_name_to_send(std::string(" \t ")), "unknown-device");
  EXPECT_EQ(host_name_to_send(std::string("")), "unknown-device");
  EXPECT_EQ(host_name_to_send(std::string("mac\xFF")), "unknown-device");
  EXPECT_EQ(host_name_to_send(std::nullopt), "unknown-device");
  EXPECT_EQ(user_name_to_send(std::string("ann")), "ann");
  EXPECT_EQ(user_name_to_send(std::string("ann\xFF")), "unknown-user");
  EXPECT_EQ(user_name_to_send(std::nullopt), "unknown-user");
}

// status_json always writes all eight keys in one order, filling the unused ones with null, and
// keeps the expiry text with its original offset. An absent status is written as a bare null.
TEST(StatusRecord, EveryKeyAlwaysPresentInFixedOrder) {
  PendingAuthorization pending{{"I", "2026-01-01T00:10:00+01:00", "012345"}, "S", SecretText("V")};
  EXPECT_EQ(support::write_compact(status_json(pending.status())),
            "{\"version\":1,\"phase\":\"awaiting_browser\",\"requestId\":\"I\","
            "\"expiresAt\":\"2026-01-01T00:10:00+01:00\",\"clientId\":null,\"reason\":null,"
            "\"action\":\"wait_for_browser\",\"confirmationCode\":\"012345\"}");
  EXPECT_EQ(support::write_compact(
                status_json(AuthorizationStatus::retry(AuthorizationReason::RedemptionResultLost))),
            "{\"version\":1,\"phase\":\"action_required\",\"requestId\":null,\"expiresAt\":null,"
            "\"clientId\":null,\"reason\":\"redemption_result_lost\","
            "\"action\":\"retry_authorization\",\"confirmationCode\":null}");
  EXPECT_EQ(support::write_compact(status_json(std::optional<AuthorizationStatus>())), "null");
}

// organizationName falls back to organizationId and then to an empty string, and the computer name
// falls back to the stored name passed in. A value of the wrong type counts as absent, while an
// empty string is kept rather than replaced.
TEST(ConnectedAccountAnswer, FallsBackFieldByField) {
  struct Case {
    const char* answer;
    ConnectedAccount expected;
  };
  const Case cases[] = {
      {R"({"client":{"organizationName":"Org","organizationId":"o1","ownerName":"Ann","displayName":"Svc"}})",
       {"Org", "Ann", "Svc"}},
      {R"({"client":{"organizationId":"o1","displayName":"Svc"}})", {"o1", std::nullopt, "Svc"}},
      {R"({})", {"", std::nullopt, "Stored"}},
      {R"([1,2])", {"", std::nullopt, "Stored"}},
      {R"({"client":"x"})", {"", std::nullopt, "Stored"}},
      {R"({"client":{"organizationName":5,"organizationId":null,"ownerName":7,"displayName":{}}})",
       {"", std::nullopt, "Stored"}},
      {R"({"client":{"organizationName":"","ownerName":""}})", {"", "", "Stored"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_connected_account(*support::parse_strict(c.answer), "Stored"), c.expected)
        << c.answer;
  }
  // to_json writes the display name under the key computerName and writes a missing owner as null.
  EXPECT_EQ(support::write_compact(ConnectedAccount{"O", std::nullopt, "C"}.to_json()),
            "{\"organizationName\":\"O\",\"ownerName\":null,\"computerName\":\"C\"}");
}

}  // namespace
