// Detection over generated home folders: one row per rule and error word,
// the launcher scripts' update policy, and the text form of every error.
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "doubles/temp_folder.h"
#include "legacy/fixture_home.h"
#include "legacy/installation.h"

namespace {

using namespace legacy_test;
using namespace std::string_literals;
using legacy::LegacyError;
namespace word = legacy::invalid_word;

// Every launchd receipt in these cases is built with this origin, so the cases differ only in what
// each one changes.
const std::string kOrigin = "https://api.test/agent-api";

// One row of the detection table. `lay` builds the home folder. `error` is the error that
// detection must return, and an empty `error` means detection must succeed. `check` adds
// assertions and runs only on success.
struct Case {
  const char* name;
  std::function<void(const fs::path&)> lay;
  std::optional<LegacyError> error;
  std::function<void(const legacy::LegacyInstallation&, const fs::path&)> check = nullptr;
};

// A launchd installation whose receipt is changed by `change` first.
std::function<void(const fs::path&)> launchd_with(std::function<void(json&)> change) {
  // The receipt is changed before it is laid, so the plist, the credential and the other files are
  // built as for an unchanged receipt and only the receipt differs.
  return [change](const fs::path& home) {
    // The change gets its own copy of the receipt, because `launchd_receipt` is called again on
    // each run of the returned function.
    json receipt = launchd_receipt(kOrigin);
    change(receipt);
    lay_launchd(home, receipt);
  };
}

// This writes the given text as the receipt verbatim, with no JSON check. Callers run it after
// laying an installation, so it replaces a receipt that is already there.
void receipt_text(const fs::path& home, const std::string& text) {
  write(client(home) / "scheduled-task.json", text);
}

// Error rows are compared by their text form in the test below, so both the kind of error and its
// word must match.
std::vector<Case> cases() {
  return {
      {"nothing", [](const fs::path&) {}, LegacyError::not_found()},
      {"launchd_receipt", launchd_with([](json&) {}), std::nullopt,
       [](const auto& found, const fs::path& home) {
         EXPECT_EQ(found.client_id, "legacy-1");
         EXPECT_EQ(found.providers, (std::vector<std::string>{"codex", "claude"}));
         EXPECT_EQ(found.update_policy, "manual");  // from sync-client.sh
         // The scheduler comes from the receipt's task name, `kLabel`, and its plist is placed
         // under this home's LaunchAgents folder.
         EXPECT_EQ(found.scheduler, legacy::LegacyScheduler(
                                        legacy::Launchd{kLabel, legacy::plist_path(home, kLabel)}));
         EXPECT_EQ(found.credential, client(home) / "credential");
         EXPECT_EQ(found.release_trust, client(home) / "release-trust.json");
       }},
      {"receipt_not_json_falls_back_to_the_terminal_record",
       [](const fs::path& home) {
         // A receipt that does not parse is treated as absent, so detection falls back to the
         // terminal record. That record gives no scheduler and points to `credential.dpapi`.
         lay_terminal(home, terminal_record(kOrigin));
         receipt_text(home, "{not json");
       },
       std::nullopt,
       [](const auto& found, const fs::path& home) {
         EXPECT_EQ(found.scheduler, legacy::LegacyScheduler(legacy::NotInstalled{}));
         EXPECT_EQ(found.update_policy, "manual");
         EXPECT_EQ(found.providers, std::vector<std::string>{"kimi"});
         EXPECT_EQ(found.credential, client(home) / "credential.dpapi");
       }},
      {"oversized_receipt_falls_back_to_the_terminal_record",
       [](const fs::path& home) {
         // `2 << 20` is 2,097,152 bytes of padding. This row only requires that detection still
         // succeeds from the terminal record.
         lay_terminal(home, terminal_record(kOrigin));
         receipt_text(home, "{\"pad\":\"" + std::string(2 << 20, 'x') + "\"}");
       },
       std::nullopt},
      {"receipt_key_given_twice_keeps_the_last_value",
       [](const fs::path& home) {
         lay_launchd(home, launchd_receipt(kOrigin));
         // Inserting at position 1, right after the opening brace, puts `"clientId":"first"` ahead
         // of the receipt's own `clientId`, so the key appears twice and the later value,
         // `legacy-1`, must win.
         std::string text = launchd_receipt(kOrigin).dump();
         text.insert(1, R"("clientId":"first",)");
         receipt_text(home, text);
       },
       std::nullopt,
       [](const auto& found, const fs::path&) { EXPECT_EQ(found.client_id, "legacy-1"); }},
      {"terminal_record_without_protected_credential",
       [](const fs::path& home) {
         // Without its protected credential the terminal record does not count at all, so the
         // result is `not_found` rather than a credential error.
         lay_terminal(home, terminal_record(kOrigin));
         fs::remove(client(home) / "credential.dpapi");
       },
       LegacyError::not_found()},
      {"terminal_record_without_release_trust",
       [](const fs::path& home) {
         lay_terminal(home, terminal_record(kOrigin));
         fs::remove(client(home) / "release-trust.json");
       },
       LegacyError::invalid(word::kReleaseTrust)},
      {"terminal_record_too_large_partial_used",
       [](const fs::path& home) {
         lay_terminal(home, terminal_record(kOrigin, "big"));
         // The pad adds 7 bytes for `"pad":"`, the x's, and 2 bytes for `",`. With 65537 − size −
         // 9 x's, the padded record is exactly 65537 bytes, as the assertion checks.
         json padded = terminal_record(kOrigin, "big");
         std::string text = padded.dump();
         text.insert(1, "\"pad\":\"" + std::string(65537 - text.size() - 9, 'x') + "\",");
         ASSERT_EQ(text.size(), 65537u);
         write(client(home) / "terminal.json", text);
         // Because the oversized record is not used, the `.partial` record's client, `partial`, is
         // the one expected.
         write(client(home) / "terminal.json.partial", terminal_record(kOrigin, "partial").dump());
       },
       std::nullopt,
       [](const auto& found, const fs::path&) { EXPECT_EQ(found.client_id, "partial"); }},
      {"terminal_client_id_of_65_bytes_is_no_record",
       [](const fs::path& home) {
         // A client id one byte too long makes the terminal record count as missing, not as
         // invalid.
         lay_terminal(home, terminal_record(kOrigin, std::string(65, 'a')));
       },
       LegacyError::not_found()},
      {"terminal_record_with_unknown_policy_is_no_record",
       [](const fs::path& home) {
         // Policy matching is case-sensitive, so `Manual` is unknown and the record is dropped.
         lay_terminal(home, terminal_record(kOrigin, "legacy-1", "Manual"));
       },
       LegacyError::not_found()},
      {"version_2", launchd_with([](json& r) { r["version"] = 2; }),
       LegacyError::invalid(word::kReceiptVersion)},
      {"version_1_0_even_with_a_terminal_record",
       [](const fs::path& home) {
         // A receipt that parses but has a non-integer version is rejected outright, with no fall
         // back to the terminal record, unlike a receipt that does not parse.
         lay_terminal(home, terminal_record(kOrigin));
         receipt_text(home, R"({"version":1.0,"clientId":"a"})");
       },
       LegacyError::invalid(word::kReceiptVersion)},
      {"version_missing", launchd_with([](json& r) { r.erase("version"); }),
       LegacyError::invalid(word::kReceiptVersion)},
      {"receipt_not_an_object", [](const fs::path& home) { receipt_text(home, "[1]"); },
       LegacyError::invalid(word::kReceiptVersion)},
      {"client_id_of_300_bytes",
       launchd_with([](json& r) { r["clientId"] = std::string(300, 'c'); }), std::nullopt},
      {"client_id_of_150_two_byte_characters", launchd_with([](json& r) {
         // Each `ж` is two bytes in UTF-8, so the 150 of them make 300 bytes. That is the same
         // size as the accepted 300-byte row, which shows the limit is counted in bytes.
         std::string id;
         for (int i = 0; i < 150; ++i) id += "ж";
         r["clientId"] = id;
       }),
       std::nullopt},
      {"client_id_of_301_bytes",
       launchd_with([](json& r) { r["clientId"] = std::string(301, 'c'); }),
       LegacyError::invalid(word::kReceiptField)},
      {"client_id_empty", launchd_with([](json& r) { r["clientId"] = ""; }),
       LegacyError::invalid(word::kReceiptField)},
      {"client_id_a_number", launchd_with([](json& r) { r["clientId"] = 7; }),
       LegacyError::invalid(word::kReceiptField)},
      {"no_known_provider", launchd_with([](json& r) {
         // None of these entries is a known provider: the wrong case, a number, and an unknown
         // name.
         r["providers"] = {"Codex", 3, "gemini"};
       }),
       LegacyError::invalid(word::kProviders)},
      {"providers_not_an_array", launchd_with([](json& r) { r["providers"] = "codex"; }),
       LegacyError::invalid(word::kProviders)},
      {"providers_keep_order_and_duplicates", launchd_with([](json& r) {
         r["providers"] = {"codex", "kimi", "codex"};
       }),
       std::nullopt,
       [](const auto& found, const fs::path&) {
         EXPECT_EQ(found.providers, (std::vector<std::string>{"codex", "kimi", "codex"}));
       }},
      {"launcher_missing", launchd_with([](json& r) { r.erase("launcher"); }),
       LegacyError::invalid(word::kReceiptField)},
      {"launcher_in_other_case", launchd_with([](json& r) { r["launcher"] = "Launchd"; }),
       LegacyError::invalid(word::kLauncher)},
      {"task_name_missing", launchd_with([](json& r) { r.erase("taskName"); }),
       LegacyError::invalid(word::kReceiptField)},
      {"label_of_31_bytes", launchd_with([](json& r) {
         // This is the prefix cut to its first 31 bytes.
         r["taskName"] = std::string(legacy::kLegacyLabelPrefix.substr(0, 31));
       }),
       LegacyError::invalid(word::kLaunchdLabel)},
      {"label_with_another_prefix",
       launchd_with([](json& r) { r["taskName"] = "com.example.other.syncclient.job.ann"; }),
       LegacyError::invalid(word::kLaunchdLabel)},
      {"label_with_a_slash",
       launchd_with([](json& r) { r["taskName"] = kLabel + "/../../../.bashrc"; }),
       LegacyError::invalid(word::kLaunchdLabel)},
      {"label_with_nul",
       launchd_with([](json& r) { r["taskName"] = kLabel + std::string(1, '\0') + "x"; }),
       LegacyError::invalid(word::kLaunchdLabel)},
      {"label_equal_to_the_prefix",
       launchd_with([](json& r) { r["taskName"] = std::string(legacy::kLegacyLabelPrefix); }),
       std::nullopt,
       [](const auto& found, const fs::path& home) {
         // A label equal to the bare prefix is accepted, and its plist path is just the prefix
         // plus `.plist`.
         const auto& job = std::get<legacy::Launchd>(found.scheduler);
         EXPECT_EQ(job.plist, home / "Library/LaunchAgents" /
                                  (std::string(legacy::kLegacyLabelPrefix) + ".plist"));
       }},
      {"plist_missing_still_detected",
       [](const fs::path& home) {
         // The plist is not needed for detection; only the receipt and the client files are.
         lay_launchd(home, launchd_receipt(kOrigin));
         fs::remove(legacy::plist_path(home, kLabel));
       },
       std::nullopt},
      {"credential_missing",
       [](const fs::path& home) {
         lay_launchd(home, launchd_receipt(kOrigin));
         fs::remove(client(home) / "credential");
       },
       LegacyError::credential()},
      {"credential_a_dangling_link",
       [](const fs::path& home) {
         // The link exists but points to nothing, so a check that follows links finds no
         // credential file.
         lay_launchd(home, launchd_receipt(kOrigin));
         fs::remove(client(home) / "credential");
         fs::create_symlink(home / "nowhere", client(home) / "credential");
       },
       LegacyError::credential()},
      {"credential_a_folder",
       [](const fs::path& home) {
         // A folder in the credential's place fails the same way as a missing file.
         lay_launchd(home, launchd_receipt(kOrigin));
         fs::remove(client(home) / "credential");
         fs::create_directory(client(home) / "credential");
       },
       LegacyError::credential()},
      {"credential_a_link_to_a_file",
       [](const fs::path& home) {
         // A link to a real file is accepted, because the credential is checked through the link.
         lay_launchd(home, launchd_receipt(kOrigin));
         fs::rename(client(home) / "credential", home / "elsewhere");
         fs::create_symlink(home / "elsewhere", client(home) / "credential");
       },
       std::nullopt},
      {"release_trust_missing",
       [](const fs::path& home) {
         lay_launchd(home, launchd_receipt(kOrigin));
         fs::remove(client(home) / "release-trust.json");
       },
       LegacyError::invalid(word::kReleaseTrust)},
      {"credential_checked_before_display_name",
       [](const fs::path& home) {
         // Both the display name and the credential are missing here. The expected credential
         // error shows which of the two checks runs first.
         json receipt = launchd_receipt(kOrigin);
         receipt.erase("displayName");
         lay_launchd(home, receipt);
         fs::remove(client(home) / "credential");
       },
       LegacyError::credential()},
      {"display_name_missing", launchd_with([](json& r) { r.erase("displayName"); }),
       LegacyError::invalid(word::kReceiptField)},
      {"control_plane_url_missing", launchd_with([](json& r) { r.erase("controlPlaneUrl"); }),
       LegacyError::invalid(word::kReceiptField)},
      {"wscript_receipt", [](const fs::path& home) { lay_wscript(home, wscript_receipt(kOrigin)); },
       std::nullopt,
       [](const auto& found, const fs::path& home) {
         // A wscript receipt gives the Task Scheduler job named `kTaskName` and the protected
         // credential file.
         EXPECT_EQ(found.scheduler, legacy::LegacyScheduler(legacy::TaskScheduler{kTaskName}));
         EXPECT_EQ(found.credential, client(home) / "credential.dpapi");
         EXPECT_EQ(found.update_policy, "automatic");  // sync-client.ps1 says so
       }},
      {"wscript_without_protected_credential",
       [](const fs::path& home) {
         // Unlike the terminal record, a wscript receipt without `credential.dpapi` is a
         // credential error.
         lay_wscript(home, wscript_receipt(kOrigin));
         fs::remove(client(home) / "credential.dpapi");
       },
       LegacyError::credential()},
      {"terminal_policy_of_the_same_client_wins",
       [](const fs::path& home) {
         // A terminal record for the same client overrides the launcher script's policy.
         lay_wscript(home, wscript_receipt(kOrigin));
         write(client(home) / "terminal.json",
               terminal_record(kOrigin, "legacy-1", "manual").dump());
       },
       std::nullopt,
       [](const auto& found, const fs::path&) { EXPECT_EQ(found.update_policy, "manual"); }},
      {"terminal_policy_of_another_client_ignored",
       [](const fs::path& home) {
         // A terminal record whose client id differs leaves the launcher's policy in force.
         lay_wscript(home, wscript_receipt(kOrigin));
         write(client(home) / "terminal.json", terminal_record(kOrigin, "other", "manual").dump());
       },
       std::nullopt,
       [](const auto& found, const fs::path&) { EXPECT_EQ(found.update_policy, "automatic"); }},
  };
}

// The case's name in test listings and failures, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Detection : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh temporary home folder.
TEST_P(Detection, FindsTheInstallationOrTheFirstBrokenRule) {
  test_doubles::TempFolder home;
  GetParam().lay(home.path());
  auto found = legacy::detect(home.path());
  if (GetParam().error) {
    ASSERT_FALSE(found.ok());
    // The errors are compared through `text_form`, so no equality operator on `LegacyError` is
    // needed.
    EXPECT_EQ(legacy::text_form(found.error()), legacy::text_form(*GetParam().error));
  } else {
    // On an unexpected failure, the detection error's text is printed.
    ASSERT_TRUE(found.ok()) << legacy::text_form(found.error());
    if (GetParam().check) GetParam().check(*found, home.path());
  }
}

// Rows are named after their case names in the test listings.
INSTANTIATE_TEST_SUITE_P(Homes, Detection, ::testing::ValuesIn(cases()),
                         [](const auto& row) { return std::string(row.param.name); });

// Only the first `--update-policy` option counts. Its value must be exactly `manual`, quoted or
// not, after any whitespace in these rows, including a tab and a no-break space. Anything else
// gives `automatic`.
TEST(LauncherPolicy, FirstOptionFollowedByManual) {
  const std::pair<std::string, std::string> table[] = {
      {"run --update-policy manual", "manual"},
      {"run --update-policy \"manual\"", "manual"},
      {"run --update-policy 'manual'\n", "manual"},
      {"run\t--update-policy\u00a0manual", "manual"},
      {"run --update-policy=manual", "automatic"},
      {"run --update-policy Manual", "automatic"},
      {"run --update-policy", "automatic"},
      {"run --update-policy automatic --update-policy manual", "automatic"},
      {"", "automatic"},
      {"run --update-policy manual \xff", "automatic"},  // not UTF-8: read as empty
  };
  // One file is rewritten for each row, so each row sees only its own script.
  test_doubles::TempFolder folder;
  for (const auto& [script, policy] : table) {
    write(folder / "s.sh", script);
    EXPECT_EQ(legacy::launcher_update_policy(folder / "s.sh"), policy) << script;
  }
  // A launcher script that is missing also gives `automatic`.
  EXPECT_EQ(legacy::launcher_update_policy(folder / "missing.sh"), "automatic");
}

TEST(ErrorText, EachVariantOnOneLine) {
  const std::pair<LegacyError, std::string> table[] = {
      {LegacyError::not_found(), "NotFound"},
      {LegacyError::credential(), "Credential"},
      {LegacyError::invalid(word::kReleaseTrust), "Invalid(\"release trust\")"},
      {LegacyError::io_errno(EACCES), "Io(\"permission denied\")"},
      {LegacyError::io_errno(ENOENT), "Io(\"entity not found\")"},
      {LegacyError::host("say \"hi\"\nback\\slash\ttab\r\0nul"s),
       "Host(\"say \\\"hi\\\"\\nback\\\\slash\\ttab\\r\\0nul\")"},
      {LegacyError::host("bell\x07 e\xcc\x81 zw\xe2\x80\x8b ok \xd0\xb6"),
       "Host(\"bell\\u{7} e\\u{301} zw\\u{200b} ok \xd0\xb6\")"},
  };
  // Each error kind must print on a single line in exactly this form.
  for (const auto& [error, text] : table) EXPECT_EQ(legacy::text_form(error), text);
}

}  // namespace
