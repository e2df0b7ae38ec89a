/*
 * Checks load_runtime_config through an injected lookup in place of the process environment: each
 * table case sets zero, one or both origin variables and states whether loading succeeds and which
 * API and console origins result. An unset API origin defaults to the built-in console origin plus
 * /agent-api, an unset console origin to the built-in console origin, trailing slashes are
 * trimmed, and every rejected value yields kConfigurationInvalid. Two more tests cover the failure
 * messages and how process_environment treats values that are not valid UTF-8.
 */
#include "core/startup_config.h"

#include <gtest/gtest.h>

#include <map>

#include "build_constants.h"

namespace core {
namespace {

// One table row: an empty optional means the variable is absent, while an empty string means set
// but empty, which fails; want_api and want_console are only checked when ok is true.
struct OriginCase {
  const char* name;
  std::optional<std::string> api;
  std::optional<std::string> console;
  bool ok;
  std::string want_api;
  std::string want_console;
};

// gtest uses this PrintTo overload, so a failing case shows its name rather than a byte dump of
// the struct.
void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.name; }

const std::string kConsole(build_constants::kConsoleOrigin);

class OriginTable : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTable, ReadsAndValidates) {
  const auto& c = GetParam();
  // std::less<> makes the map transparent, so find accepts the string_view name without building a
  // std::string.
  std::map<std::string, std::string, std::less<>> env;
  if (c.api) env["CORVANE_API_ORIGIN"] = *c.api;
  if (c.console) env["CORVANE_CONSOLE_ORIGIN"] = *c.console;
  // Absent names give nullopt, just as an unset variable would.
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto config = load_runtime_config(lookup);
  ASSERT_EQ(config.ok(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(config.error(), failures::kConfigurationInvalid);
    return;
  }
  EXPECT_EQ(config->api_origin, c.want_api);
  EXPECT_EQ(config->console_origin, c.want_console);
}

// Rejected are http and ftp schemes, any query or fragment marker even when empty, a missing host,
// a bare port and a value without a scheme; scheme case, a path, a port and user info are kept as
// given. The last argument names each instantiation after its case, so case names must be valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Origins, OriginTable,
    ::testing::Values(
        OriginCase{"neither_set", {}, {}, true, kConsole + "/agent-api", kConsole},
        // The API default never follows the console variable.
        OriginCase{"only_console",
                   {},
                   "https://c.example",
                   true,
                   kConsole + "/agent-api",
                   "https://c.example"},
        OriginCase{"empty_api", "", {}, false, "", ""},
        OriginCase{"trailing_slashes", "https://a.example///", "https://c.example/", true,
                   "https://a.example", "https://c.example"},
        OriginCase{"path_kept",
                   "https://a.example/agent-api/",
                   {},
                   true,
                   "https://a.example/agent-api",
                   kConsole},
        OriginCase{"port_and_user",
                   "https://u@a.example:8443",
                   {},
                   true,
                   "https://u@a.example:8443",
                   kConsole},
        OriginCase{"scheme_case", "HTTPS://a.example", {}, true, "HTTPS://a.example", kConsole},
        OriginCase{"http", "http://a.example", {}, false, "", ""},
        OriginCase{"query", "https://a.example/?x=1", {}, false, "", ""},
        OriginCase{"empty_query", "https://a.example?", {}, false, "", ""},
        OriginCase{"empty_fragment", "https://a.example#", {}, false, "", ""},
        OriginCase{"console_fragment", {}, "https://c.example/#top", false, "", ""},
        OriginCase{"no_host", "https://", {}, false, "", ""},
        OriginCase{"port_only", "https://:443/", {}, false, "", ""},
        OriginCase{"not_a_url", "a.example", {}, false, "", ""},
        OriginCase{"both_invalid", "ftp://a.example", "nonsense", false, "", ""}),
    [](const ::testing::TestParamInfo<OriginCase>& p) { return std::string(p.param.name); });

// The invalid-configuration message must contain the support address followed by a full stop;
// debug_form renders a failure's code and message in a struct-like text.
TEST(ConfigurationFailure, NamesTheSupportAddressAndPrintsItsDebugForm) {
  const std::string message(failures::kConfigurationInvalid.message);
  EXPECT_NE(message.find(std::string(build_constants::kSupportEmail) + "."), std::string::npos);
  EXPECT_EQ(failures::kLocalStateUnavailable.debug_form(),
            "CommandFailure { code: \"local_state_unavailable\", message: "
            "\"Локальное состояние приложения недоступно. Перезапустите Orlend.\" }");
}

TEST(ProcessEnvironment, TreatsNonUtf8AsUnset) {
  ::setenv("CORVANE_TEST_ORIGIN_BYTES", "https://a.example/\xff", 1);
  // A value holding the 0xFF byte is not valid UTF-8 and reads as unset, while the same value
  // without it comes back unchanged, trailing slash included; the variable is set in the real
  // process environment, hence the test-only name and the unsetenv at the end.
  EXPECT_FALSE(process_environment("CORVANE_TEST_ORIGIN_BYTES").has_value());
  ::setenv("CORVANE_TEST_ORIGIN_BYTES", "https://a.example/", 1);
  EXPECT_EQ(process_environment("CORVANE_TEST_ORIGIN_BYTES"), "https://a.example/");
  ::unsetenv("CORVANE_TEST_ORIGIN_BYTES");
}

}  // namespace
}  // namespace core
