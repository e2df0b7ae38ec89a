// The callback URL is a trust boundary: anything the browser, a second
// launch or the service hands over reaches `parse_callback` first.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "authorization/callback.h"

namespace {

using authorization::Callback;
using authorization::CallbackCode;
using authorization::CallbackDenied;
using authorization::parse_callback;

const std::string S = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-";  // 43
const std::string C = "cccccccccccccccccccccccccccccccccccccccccc_";  // 43

struct Case {
  std::string url;
  std::optional<Callback> expected;
};

TEST(ParseCallback, AcceptsOnlyTheExactShape) {
  const std::optional<Callback> code = Callback{CallbackCode{S, C}};
  const std::optional<Callback> denied = Callback{CallbackDenied{S}};
  const std::optional<Callback> none;
  const std::string q = "?state=" + S + "&code=" + C;
  const Case cases[] = {
      {"corvane://auth/callback" + q, code},
      {"corvane://auth/callback?code=" + C + "&state=" + S, code},
      {"CORVANE://auth/callback" + q, code},            // the parser lowers the scheme
      {"  corvane://auth/callback" + q + " \n", code},  // outer spaces are trimmed
      {"corva\tne://auth/call\nback" + q, code},        // tabs and line breaks are dropped
      {"corvane://@auth/callback" + q, code},           // an empty user name is no user
      {"corvane://:@auth/callback" + q, code},          // nor is an empty password
      {"corvane://auth:/callback" + q, code},           // an empty port is no port
      {"corvane://auth/./callback" + q, code},          // dot segments resolve
      {"corvane://auth/x/../callback" + q, code},
      {"corvane://auth/callback" + q + "&", code},  // empty pairs do not count
      {"corvane://auth/callback?&state=" + S + "&&code=" + C, code},
      {"corvane://auth/callback?state=%41" + S.substr(1) + "&code=" + C,
       code},  // percent escapes decode
      {"corvane://auth/callback?state=" + S + "&error=access_denied", denied},
      {"corvane://auth/callback?error=access_denied&state=" + S, denied},

      {"corvane://auth/callback" + q + "&x=1", none},  // a third pair
      {"corvane://auth/callback?state=" + S + "&state=" + S, none},
      {"corvane://auth/callback" + q + "&code=" + C, none},
      {"corvane://auth/callback?state=" + S, none},
      {"corvane://auth/callback", none},
      {"corvane://auth/callback/" + q, none},  // trailing "/"
      {"corvane://auth/Callback" + q, none},
      {"corvane://auth/%63allback" + q, none},  // escapes in the path stay escapes
      {"corvane://auth" + q, none},
      {"corvane://AUTH/callback" + q, none},  // the host is case-sensitive
      {"corvane://au%74h/callback" + q, none},
      {"corvane://auth:8080/callback" + q, none},
      {"corvane://auth:0/callback" + q, none},
      {"corvane://user@auth/callback" + q, none},
      {"corvane://:secret@auth/callback" + q, none},
      {"corvane://user:@auth/callback" + q, none},
      {"corvane://auth/callback" + q + "#", none},  // an empty fragment is a fragment
      {"corvane://auth/callback" + q + "#x", none},
      {"corvane:auth/callback" + q, none},
      {"corvane:/auth/callback" + q, none},
      {"corvanex://auth/callback" + q, none},
      {"https://auth/callback" + q, none},
      {"//auth/callback" + q, none},
      {"", none},
      {"corvane://auth/callback?STATE=" + S + "&code=" + C, none},  // names are case-sensitive
      {"corvane://auth/callback?state=" + S + "&code=" + C.substr(1), none},   // 42 characters
      {"corvane://auth/callback?state=" + S + "x&code=" + C, none},            // 44 characters
      {"corvane://auth/callback?state=" + S.substr(1) + "+&code=" + C, none},  // "+" is a space
      {"corvane://auth/callback?state=" + S + "&code=" + C.substr(1) + "/", none},
      {"corvane://auth/callback?state=" + S + "&code", none},
      {"corvane://auth/callback?state=" + S + "&error=server_error", none},
      {"corvane://auth/callback?state=" + S + "&error=ACCESS_DENIED", none},
      {"corvane://auth/callback?state=" + S + "&code=bad", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_callback(c.url), c.expected) << c.url;
  }
}

}  // namespace
