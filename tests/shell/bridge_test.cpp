/*
 * Checks the bridge's helpers that need no page. origin_of reduces a URL to a lower-cased scheme,
 * host and port, and gives empty text for URLs without an authority. parse_invocation accepts one
 * JSON object with a non-empty string cmd and optional object args. envelope and error_envelope
 * wrap answers in an ok/value or ok/error object that parses as strict JSON in every case shown.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

// A longer host that begins with localhost is kept whole, and user info is dropped, so neither
// reduces to the plain localhost origin.
TEST(OriginOf, ReducesUrlsToSchemeAndAuthority) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"corvane-app://localhost/index.html", "corvane-app://localhost"},
      {"corvane-app://localhost", "corvane-app://localhost"},
      {"CORVANE-APP://LocalHost/x?y#z", "corvane-app://localhost"},
      {"corvane-app://localhost.evil.example/index.html", "corvane-app://localhost.evil.example"},
      {"corvane-app://user@localhost/", "corvane-app://localhost"},
      {"https://console.orlend.app:8443/connect", "https://console.orlend.app:8443"},
      {"http://ipc.localhost/x", "http://ipc.localhost"},
      {"about:blank", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::origin_of(c.url), c.origin) << c.url;
  }
}

TEST(ParseInvocation, AcceptsCommandWithObjectArguments) {
  auto call = shell::parse_invocation(R"({"cmd":"set_launch_at_login","args":{"enabled":true}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "set_launch_at_login");
  EXPECT_EQ(call->args, support::Json({{"enabled", true}}));

  // With args absent, the call still carries an empty object, not null.
  auto bare = shell::parse_invocation(R"({"cmd":"sync_now"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.is_object());
  EXPECT_TRUE(bare->args.empty());
}

TEST(ParseInvocation, RefusesMalformedMessages) {
  // Each entry breaks one rule: not an object, cmd missing, empty or not a string, args not an
  // object, a repeated cmd key, or text after the object.
  const char* bad[] = {
      "",
      "null",
      "[]",
      R"("sync_now")",
      R"({"args":{}})",
      R"({"cmd":""})",
      R"({"cmd":7})",
      R"({"cmd":"x","args":[1]})",
      R"({"cmd":"x","args":"enabled"})",
      R"({"cmd":"x","cmd":"y"})",
      R"({"cmd":"x"} trailing)",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(shell::parse_invocation(text)) << text;
  }
}

TEST(Envelope, CarriesValuesAndFailuresAsData) {
  struct Case {
    commands::CommandAnswer answer;
    const char* expected;
  } cases[] = {
      {{true, "null"}, R"({"ok":true,"value":null})"},
      {{true, R"({"installed":true})"}, R"({"ok":true,"value":{"installed":true}})"},
      {{false, R"({"code":"page_unknown","message":"Страница не найдена."})"},
       R"({"ok":false,"error":{"code":"page_unknown","message":"Страница не найдена."}})"},
      {{false, R"("invalid args")"}, R"({"ok":false,"error":"invalid args"})"},
      // An answer that is not JSON never reaches the page as code or text.
      {{true, "1});alert(1//"}, R"({"ok":false,"error":"the command gave an unreadable answer"})"},
  };
  // Answers are placed as parsed JSON, so a quoted-string error stays a string. Every envelope is
  // then re-parsed strictly.
  for (const auto& c : cases) {
    std::string text = shell::envelope(c.answer);
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(support::parse_strict(text)) << text;
  }
}

TEST(Envelope, QuotesShellErrorsAsJsonStrings) {
  // The quote, backslash and closing script tag in the command name come back intact after
  // parsing, so the message is escaped as a JSON string rather than pasted in.
  std::string text = shell::error_envelope(shell::command_not_found("a\"b\\c</script>"));
  auto parsed = support::parse_strict(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["ok"], false);
  EXPECT_EQ((*parsed)["error"], "command a\"b\\c</script> not found");
}

}  // namespace
