/*
 * Pure table tests of the notifications wire format. parse_claim and parse_set accept an answer
 * only when the keys they list are present, typed and not repeated. console_url and attention
 * decide what may be shown and where it points. request_text produces the exact request bytes. No
 * service, clock or fixture is involved.
 */
#include "notifications/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace notifications {
namespace {

// The digits mix lower and upper case, so both count as hexadecimal.
const std::string kId = "outbound-0123456789abcdef0123456789ABCDEF";
const std::string kOrigin = "https://console.test";

// Wraps an item list into an otherwise valid claim answer.
std::string claim_with(const std::string& items) {
  return R"({"enabled":true,"ownerKnown":true,"notifications":[)" + items + "]}";
}

// `extra` goes in before the closing brace, so it can add a key or repeat one already written.
std::string good_item(const std::string& extra = "") {
  return R"({"id":")" + kId + R"(","kind":"assigned","path":"/work/a")" + extra + "}";
}

TEST(ClaimAnswer, OneBadItemRejectsTheWholeAnswer) {
  struct Case {
    std::string body;
    bool accepted;
    std::size_t items = 0;
  };
  // Rules in the table: enabled and ownerKnown must be booleans; notifications may be missing but,
  // if present, must be an array; each item needs a string id, a known lowercase kind and a string
  // path; workItemTitle may be null or a string. Two items with the same id reject the answer, as
  // does any repeated listed key, a trailing value or a body that is not an object.
  const Case cases[] = {
      {R"({"enabled":true,"ownerKnown":false})", true, 0},
      {R"({"enabled":false,"ownerKnown":true,"notifications":[],"extra":{"x":[1]}})", true, 0},
      {claim_with(good_item()), true, 1},
      {claim_with(good_item(R"(,"workItemTitle":null)")), true, 1},
      {claim_with(good_item(R"(,"workItemTitle":"T","more":1)") + "," + good_item()), true, 2},
      // An empty path is accepted here and points to the activity page later.
      {claim_with(R"({"id":"x","kind":"update","path":""})"), true, 1},
      // An unacceptable id is not the answer's fault: the item is dropped later.
      {claim_with(R"({"id":"nope","kind":"update","path":"/work/a"})"), true, 1},
      {R"({"enabled":true,"ownerKnown":true,"notifications":null})", false},
      {R"({"enabled":true,"ownerKnown":true,"notifications":{}})", false},
      {R"({"ownerKnown":true})", false},
      {R"({"enabled":true})", false},
      {R"({"enabled":null,"ownerKnown":true})", false},
      {R"({"enabled":"true","ownerKnown":true})", false},
      {R"({"enabled":true,"ownerKnown":true,"enabled":false})", false},
      // Only listed keys must not repeat; unlisted members are ignored with
      // whatever they hold, at any depth.
      {R"({"enabled":true,"ownerKnown":true,"x":1,"x":2})", true, 0},
      {R"({"enabled":true,"ownerKnown":true,"x":{"enabled":1,"enabled":2}})", true, 0},
      {claim_with(good_item(R"(,"more":1,"more":2)") + "," + good_item()), true, 2},
      {claim_with(good_item(R"(,"more":{"a":[{"b":1,"b":2}],"a":null})")), true, 1},
      {R"({"enabled":true,"ownerKnown":true,"notifications":[],"notifications":[]})", false},
      {claim_with(good_item(R"(,"workItemTitle":"T","workItemTitle":"U")")), false},
      {claim_with(good_item() + "," + good_item(R"(,"kind":"update")")), false},
      {claim_with(good_item() + R"(,{"id":")" + kId + R"(","kind":"Assigned","path":"/work/a"})"),
       false},
      {claim_with(R"({"id":")" + kId + R"(","kind":"closed","path":"/work/a"})"), false},
      {claim_with(R"({"id":")" + kId + R"(","kind":"update"})"), false},
      {claim_with(R"({"id":")" + kId + R"(","kind":"update","path":null})"), false},
      {claim_with(R"({"kind":"update","path":"/work/a"})"), false},
      {claim_with(R"({"id":7,"kind":"update","path":"/work/a"})"), false},
      {claim_with(good_item(R"(,"workItemTitle":5)")), false},
      {claim_with(good_item(R"(,"path":"/work/b")")), false},
      {claim_with("null"), false},
      {claim_with("[]"), false},
      {"[]", false},
      {"null", false},
      {"", false},
      {"<html></html>", false},
      {R"({"enabled":true,"ownerKnown":true}{})", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_claim(c.body);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.body;
    // Item counts are checked only for answers that should be accepted.
    if (parsed && c.accepted) {
      EXPECT_EQ(parsed->notifications.size(), c.items) << c.body;
    }
  }
  const auto parsed = parse_claim(claim_with(good_item(R"(,"workItemTitle":"T")")));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->enabled);
  EXPECT_TRUE(parsed->owner_known);
  EXPECT_EQ(parsed->notifications[0].id, kId);
  EXPECT_EQ(parsed->notifications[0].kind, Kind::assigned);
  EXPECT_EQ(parsed->notifications[0].work_item_title, "T");
  EXPECT_EQ(parsed->notifications[0].path, "/work/a");
}

// parse_set follows the same rules for its single enabled key. parse_any accepts any single JSON
// value, even one with repeated keys, but not a bare word.
TEST(SetAnswer, Strict) {
  EXPECT_EQ(parse_set(R"({"enabled":true})")->enabled, true);
  EXPECT_EQ(parse_set(R"({"enabled":false,"other":null})")->enabled, false);
  EXPECT_EQ(parse_set(R"({"enabled":true,"o":1,"o":{"p":2,"p":3}})")->enabled, true);
  for (const char* bad : {R"({})", R"({"enabled":null})", R"({"enabled":"true"})",
                          R"({"enabled":true,"enabled":true})", "true", "", "{"}) {
    EXPECT_FALSE(parse_set(bad).has_value()) << bad;
  }
  EXPECT_TRUE(parse_any("null").has_value());
  EXPECT_TRUE(parse_any(R"({"ok":true})").has_value());
  EXPECT_FALSE(parse_any("ok").has_value());
  EXPECT_TRUE(parse_any(R"({"ok":true,"ok":false})").has_value());
}

TEST(ConsoleUrl, OnlyTheActivityPageAndFlatWorkPaths) {
  // 128 characters is the longest tail accepted; one more is rejected.
  const std::string max_tail(128, 'a');
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/activity", true},
      {"/work/abc", true},
      {"/work/a", true},
      {"/work/Az09%-._", true},
      {"/work/" + max_tail, true},
      {"/work/" + max_tail + "a", false},
      {"/work/", false},
      {"/work", false},
      {"/work/a/b", false},
      {"/work/a?b=1", false},
      {"/work/a#x", false},
      {"/work/a b", false},
      {"/work/\xd0\xb0", false},
      {"/Activity", false},
      {"/activity/", false},
      {"/Work/a", false},
      {"//evil.test/work/a", false},
      {"https://evil.test/work/a", false},
      {"", false},
  };
  // Besides /activity, only "/work/" plus one segment of ASCII letters, digits, %, -, . and _
  // passes. The match is case-sensitive and exact, so slashes, queries, fragments, spaces, other
  // origins and non-ASCII bytes fail.
  for (const auto& c : cases) {
    const auto url = console_url(kOrigin, c.path);
    EXPECT_EQ(url.has_value(), c.accepted) << c.path;
    if (url) {
      // An accepted URL is the origin followed by the path unchanged.
      EXPECT_EQ(*url, kOrigin + c.path);
    }
  }
}

TEST(AttentionItem, TitlesBodiesAndPaths) {
  Incoming incoming{kId, Kind::assigned, std::nullopt, "/work/a"};
  struct TitleCase {
    Kind kind;
    const char* title;
  } titles[] = {{Kind::assigned, "Вам назначили задачу"},
                {Kind::mentioned, "Вас упомянули"},
                {Kind::handoff_offered, "Вам передали работу"},
                {Kind::approval_requested, "Нужно ваше согласование"},
                {Kind::update, "Есть изменения в работе"}};
  for (const auto& t : titles) {
    incoming.kind = t.kind;
    EXPECT_EQ(attention(kOrigin, incoming)->title, t.title);
  }

  // Each "ж" is two bytes in UTF-8, so 200 of them make 400 bytes. The cut counts characters,
  // leaving 140 characters, which is 280 bytes.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "ж";
  std::string expected_cut;
  for (int i = 0; i < 140; ++i) expected_cut += "ж";
  struct BodyCase {
    std::optional<std::string> title;
    std::string body;
  } bodies[] = {
      {std::nullopt, "Откройте Orlend, чтобы посмотреть."},
      {"", "Откройте Orlend, чтобы посмотреть."},
      // Unicode white space: spaces, a tab, a no-break space, an ideographic space.
      {" \t\xc2\xa0\xe3\x80\x80 ", "Откройте Orlend, чтобы посмотреть."},
      {"  Отчёт \n", "Отчёт"},
      {cyrillic, expected_cut},
      // Cut first, not trimmed again: the 140th character is a space.
      {std::string(139, 'x') + " y", std::string(139, 'x') + " "},
      {"<b>bold</b> & co", "<b>bold</b> & co"},
  };
  // A missing title, or one made only of white space, gets the fixed text. Other titles are
  // trimmed, then cut to 140 characters, and not trimmed again after the cut.
  incoming.kind = Kind::update;
  for (const auto& b : bodies) {
    incoming.work_item_title = b.title;
    EXPECT_EQ(attention(kOrigin, incoming)->body, b.body) << b.title.value_or("(null)");
  }
  EXPECT_EQ(attention(kOrigin, {kId, Kind::update, cyrillic, "/work/a"})->body.size(), 280u);

  struct PathCase {
    std::string path;
    std::string kept;
  } paths[] = {{"/work/abc", "/work/abc"}, {"/activity", "/activity"},
               {"", "/activity"},          {"/work/a/b", "/activity"},
               {"/work/", "/activity"},    {"https://evil.test/x", "/activity"}};
  // A path that console_url rejects does not reject the item; the item keeps /activity instead,
  // and its url is built from the path kept.
  for (const auto& p : paths) {
    const auto item = attention(kOrigin, {kId, Kind::update, std::nullopt, p.path});
    ASSERT_TRUE(item) << p.path;
    EXPECT_EQ(item->id, kId);
    EXPECT_EQ(item->path, p.kept) << p.path;
    EXPECT_EQ(item->url, kOrigin + p.kept) << p.path;
  }
}

// The exact lowercase prefix must be followed by exactly 32 hexadecimal digits of either case; any
// other id makes attention return nothing.
TEST(AttentionItem, IdMustBeOutboundAnd32HexDigits) {
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {kId, true},
      {"outbound-" + std::string(32, 'F'), true},
      {"outbound-" + std::string(31, 'a'), false},
      {"outbound-" + std::string(33, 'a'), false},
      {"outbound-" + std::string(31, 'a') + "g", false},
      {"Outbound-" + std::string(32, 'a'), false},
      {"outbound_" + std::string(32, 'a'), false},
      {"inbound--" + std::string(32, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attention(kOrigin, {c.id, Kind::update, std::nullopt, "/work/a"}).has_value(),
              c.accepted)
        << c.id;
  }
}

TEST(RequestBodies, CompactSortedAndNothingElse) {
  // The quote in the token checks that it is escaped in the JSON body.
  const Credential credential{"client-1", support::SecretText("tok\"en")};
  // Keys come out sorted and with no spaces. error appears only when delivered is false, and
  // SetBody always sends enabled true.
  EXPECT_EQ(request_text(credential, ClaimBody{}).view(),
            R"({"action":"claim","clientId":"client-1","clientToken":"tok\"en"})");
  EXPECT_EQ(request_text(credential, ReportBody{kId, std::nullopt}).view(),
            R"({"action":"report","clientId":"client-1","clientToken":"tok\"en",)"
            R"("delivered":true,"deliveryId":")" +
                kId + R"("})");
  EXPECT_EQ(request_text(credential, ReportBody{kId, "boom\n\"x\""}).view(),
            R"({"action":"report","clientId":"client-1","clientToken":"tok\"en",)"
            R"("delivered":false,"deliveryId":")" +
                kId + R"(","error":"boom\n\"x\""})");
  EXPECT_EQ(request_text(credential, SetBody{}).view(),
            R"({"action":"set","clientId":"client-1","clientToken":"tok\"en","enabled":true})");
}

}  // namespace
}  // namespace notifications
