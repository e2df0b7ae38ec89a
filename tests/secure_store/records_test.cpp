/*
 * Tests the secure_store record functions against the in-memory store double. load_managed_client
 * applies the loading rules to the managed-client record, while parse_stored_redemption only reads
 * its shape. client_id_of takes just the id, and pending_revocations, store_pending_revocations
 * and add_pending_revocation read and rewrite the list of owed revocations. The record, client and
 * quoted helpers build JSON text so each case changes one member. Table suites pair stored text
 * with the expected result or InvalidData, and the store's call and prompt counters show which
 * operations ran and that a rejected item is left untouched.
 */
#include "secure_store/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "doubles/memory_credential_store.h"

namespace {

using secure_store::StoreError;
using Store = test_doubles::MemoryCredentialStore;
using Op = Store::Op;

// Every case that needs a valid token uses this one, so token rules are tested only in the rows
// aimed at them.
const std::string kToken = "tok_9f8e7d6c5b4a39281706f5e4d3c2b1a0ZYXWVUT";  // 43 characters

// A managed-client record with the given "client" members spliced in after
// the id (so a test states only what it changes).
std::string record(const std::string& client_members,
                   const std::string& tail = "\"releaseTrust\":{\"keys\":{}}") {
  // Example: record("\"id\":\"c\"") gives {"client":{"id":"c"},"releaseTrust":{"keys":{}}}, and
  // passing another tail replaces or drops releaseTrust.
  return "{\"client\":{" + client_members + "}," + tail + "}";
}

// Each parameter is a raw JSON fragment, not a string value, so a case can pass a number, null or
// an unquoted word. The defaults together make a record that load_managed_client accepts: a valid
// id, kToken, a name with letters, two known providers and the manual policy.
std::string client(const std::string& id = "\"client-1\"",
                   const std::string& token = "\"" + kToken + "\"",
                   const std::string& name = "\"Work Mac\"",
                   const std::string& providers = "[\"claude\",\"cursor\"]",
                   const std::string& policy = "\"manual\"") {
  return "\"id\":" + id + ",\"clientToken\":" + token + ",\"displayName\":" + name +
         ",\"providers\":" + providers + ",\"updatePolicy\":" + policy;
}

// Adds quotes without escaping, so callers pass only text that holds no quote or backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// ---------------------------------------------------------------------------
// load_managed_client

TEST(LoadManagedClient, ValidRecordCarriesEveryField) {
  // Every member is set away from its default so each field is shown carried through. The padded
  // name comes back as stored, so surrounding spaces only matter when a name holds nothing else.
  Store store(
      record(client("\"c-7\"", quoted(kToken), "\"  Work Mac  \"",
                    "[\"opencode\",\"kimi\",\"codex\"]", "\"automatic\""),
             "\"releaseTrust\":{\"version\":1,\"keys\":{\"k1\":{\"publicKey\":\"AAAA\"}}}"));
  auto loaded = secure_store::load_managed_client(store);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded.value().has_value());
  const auto& mc = *loaded.value();
  EXPECT_EQ(mc.id, "c-7");
  EXPECT_EQ(mc.client_token.view(), kToken);
  EXPECT_EQ(mc.display_name, "  Work Mac  ");  // kept untrimmed
  EXPECT_EQ(mc.providers, (std::vector<std::string>{"opencode", "kimi", "codex"}));
  EXPECT_EQ(mc.update_policy, "automatic");
  // releaseTrust is held as a parsed JSON value, so the comparison is structural, not textual.
  EXPECT_EQ(mc.release_trust,
            support::Json::parse(R"({"version":1,"keys":{"k1":{"publicKey":"AAAA"}}})"));
  // Loading reads with read, which may prompt, and not with read_without_asking.
  EXPECT_EQ(store.calls(Op::Read), 1);
  EXPECT_EQ(store.calls(Op::ReadWithoutAsking), 0);
}

// One row of the load table: a label for listings, the exact stored text, and the expected
// outcome.
struct LoadCase {
  const char* name;
  std::string text;
  // Expected providers when the record loads; nullopt when it is InvalidData.
  std::optional<std::vector<std::string>> providers;
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class LoadManagedClientTable : public ::testing::TestWithParam<LoadCase> {};

// Each row's text is stored as is and loaded once. A rejection must be InvalidData, and in both
// outcomes the store must see no write or remove.
TEST_P(LoadManagedClientTable, LoadsOrRejects) {
  const LoadCase& c = GetParam();
  // Store("") holds an item whose text is empty, unlike the default-constructed store that holds
  // none, so the empty_text row is InvalidData rather than "no record".
  Store store(c.text);
  auto loaded = secure_store::load_managed_client(store);
  if (c.providers) {
    ASSERT_TRUE(loaded.ok()) << c.text;
    ASSERT_TRUE(loaded.value().has_value());
    EXPECT_EQ(loaded.value()->providers, *c.providers);
  } else {
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error(), StoreError::InvalidData);
  }
  EXPECT_EQ(store.calls(Op::Write) + store.calls(Op::Remove), 0)
      << "an invalid item is never repaired";
}

using Providers = std::vector<std::string>;
// Expected providers for rows that keep the client() default list.
const Providers kBoth{"claude", "cursor"};

// Row groups cover provider filtering, the update policy, id length in bytes, token and name,
// releaseTrust presence, and JSON shape. For shape: extra keys and any key order are allowed, as
// is surrounding white space, but only one value, no duplicate key at any depth, and valid UTF-8.
// The final lambda names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Records, LoadManagedClientTable,
    ::testing::Values(
        // Providers: unknown names dropped silently, order and duplicates kept, case matters.
        LoadCase{
            "unknown_provider_dropped",
            record(client("\"c\"", quoted(kToken), "\"M\"", R"(["claude","gemini","cursor"])")),
            kBoth},
        LoadCase{"duplicates_kept",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["codex","codex"])")),
                 Providers{"codex", "codex"}},
        LoadCase{"provider_case_matters",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["Claude"])")), std::nullopt},
        LoadCase{"no_known_provider",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["gemini","vim"])")),
                 std::nullopt},
        LoadCase{"empty_providers", record(client("\"c\"", quoted(kToken), "\"M\"", "[]")),
                 std::nullopt},
        LoadCase{"provider_not_text",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["claude",1])")), std::nullopt},
        LoadCase{"providers_not_array",
                 record(client("\"c\"", quoted(kToken), "\"M\"", "\"claude\"")), std::nullopt},
        // Update policy: exactly one of two words.
        LoadCase{"policy_automatic",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["claude","cursor"])",
                               "\"automatic\"")),
                 kBoth},
        LoadCase{"policy_capitalised",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["claude"])", "\"Manual\"")),
                 std::nullopt},
        LoadCase{
            "policy_trailing_space",
            record(client("\"c\"", quoted(kToken), "\"M\"", R"(["claude"])", "\"automatic \"")),
            std::nullopt},
        LoadCase{"policy_empty",
                 record(client("\"c\"", quoted(kToken), "\"M\"", R"(["claude"])", "\"\"")),
                 std::nullopt},
        // Id length is counted in bytes.
        LoadCase{"id_64_bytes", record(client(quoted(std::string(64, 'a')))), kBoth},
        LoadCase{"id_64_bytes_multibyte", record(client(quoted([] {
                   // 32 two-byte sequences make 64 bytes but only 32 characters, the longest id
                   // that still loads.
                   std::string s;
                   for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
                   return s;
                 }()))),
                 kBoth},
        LoadCase{"id_66_bytes_33_chars", record(client(quoted([] {
                   // 33 two-byte sequences make 66 bytes but 33 characters. The row is rejected,
                   // so the 64 limit counts bytes, not characters.
                   std::string s;
                   for (int i = 0; i < 33; ++i) s += "\xC3\xA9";
                   return s;
                 }()))),
                 std::nullopt},
        LoadCase{"id_65_bytes", record(client(quoted(std::string(65, 'a')))), std::nullopt},
        LoadCase{"id_empty", record(client("\"\"")), std::nullopt},
        LoadCase{"id_number", record(client("7")), std::nullopt},
        // Token and display name.
        LoadCase{"token_empty", record(client("\"c\"", "\"\"")), std::nullopt},
        LoadCase{"token_null", record(client("\"c\"", "null")), std::nullopt},
        LoadCase{"name_only_spaces", record(client("\"c\"", quoted(kToken), "\"   \"")),
                 std::nullopt},
        LoadCase{"name_only_unicode_spaces",
                 record(client("\"c\"", quoted(kToken), "\"\\u00a0\\u3000\\t\\n\"")), std::nullopt},
        LoadCase{"name_empty", record(client("\"c\"", quoted(kToken), "\"\"")), std::nullopt},
        LoadCase{"name_spaces_around_word",
                 record(client("\"c\"", quoted(kToken), "\" \\u00a0Mac \"")), kBoth},
        // Release trust: required, any value.
        LoadCase{"release_trust_null", record(client(), "\"releaseTrust\":null"), kBoth},
        LoadCase{"release_trust_text", record(client(), "\"releaseTrust\":\"x\""), kBoth},
        LoadCase{"release_trust_missing", "{\"client\":{" + client() + "}}", std::nullopt},
        // Shape of the text.
        LoadCase{"extra_keys_both_levels",
                 "{\"source\":\"legacy\",\"client\":{" + client() +
                     ",\"hostname\":\"h\"},\"releaseTrust\":null,\"credentials\":[1]}",
                 kBoth},
        LoadCase{"keys_in_other_order",
                 "{\"releaseTrust\":null,\"client\":{\"updatePolicy\":\"manual\",\"providers\":["
                 "\"claude\",\"cursor\"],\"displayName\":\"M\",\"clientToken\":\"" +
                     kToken + "\",\"id\":\"c\"}}",
                 kBoth},
        LoadCase{"white_space_around", " \n\t" + record(client()) + "\r\n ", kBoth},
        LoadCase{"two_objects_in_a_row", record(client()) + record(client()), std::nullopt},
        LoadCase{"trailing_text", record(client()) + " x", std::nullopt},
        LoadCase{"duplicate_id", record(client() + ",\"id\":\"other\""), std::nullopt},
        LoadCase{"duplicate_top_level_key",
                 "{\"client\":{" + client() + "},\"releaseTrust\":null,\"releaseTrust\":null}",
                 std::nullopt},
        LoadCase{"duplicate_key_inside_release_trust",
                 record(client(), "\"releaseTrust\":{\"k\":1,\"k\":2}"), std::nullopt},
        LoadCase{"missing_member",
                 "{\"client\":{\"id\":\"c\",\"clientToken\":\"" + kToken +
                     "\",\"displayName\":\"M\",\"providers\":[\"claude\"]},\"releaseTrust\":null}",
                 std::nullopt},
        LoadCase{"client_null", "{\"client\":null,\"releaseTrust\":null}", std::nullopt},
        LoadCase{"values_as_array",
                 "[[\"c\",\"" + kToken + "\",\"M\",[\"claude\"],\"manual\"],null]", std::nullopt},
        LoadCase{"invalid_utf8", record(client("\"c\"", quoted(kToken), "\"M\xFF\"")),
                 std::nullopt},
        LoadCase{"not_json", "managed-client", std::nullopt},
        LoadCase{"empty_text", "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// No stored text loads as ok with an empty optional, not as an error. Each armed read fault passes
// through unchanged, InvalidData from the store included.
TEST(LoadManagedClient, MissingItemAndStoreErrors) {
  Store empty;
  auto none = secure_store::load_managed_client(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());

  for (StoreError error :
       {StoreError::AccessDenied, StoreError::Unavailable, StoreError::InvalidData}) {
    // A valid record, so any error here can come only from the armed read fault.
    Store store(record(client()));
    store.fail(Op::Read, error);
    auto loaded = secure_store::load_managed_client(store);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), error);
  }
}

// Loading does prompt on a locked store. The refused prompt gives AccessDenied; the allowed one
// unlocks the store and loads, two prompts in all.
TEST(LoadManagedClient, MayPromptOnALockedStore) {
  Store store(record(client()));
  store.set_locked(true);
  store.set_prompt_answer(Store::PromptAnswer::Refuse);
  auto refused = secure_store::load_managed_client(store);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StoreError::AccessDenied);

  store.set_prompt_answer(Store::PromptAnswer::Allow);
  auto allowed = secure_store::load_managed_client(store);
  ASSERT_TRUE(allowed.ok());
  EXPECT_TRUE(allowed.value().has_value());
  EXPECT_EQ(store.prompts(), 2);
}

// Every member breaks a loading rule: empty id and token, blank name, unknown provider, unknown
// policy, and array trust. Yet parsing succeeds and each value comes back as stored.
TEST(ParseStoredRedemption, ShapeOnlyNotRules) {
  // The reader keeps what the rules would reject; the rules belong to loading.
  auto parsed = secure_store::parse_stored_redemption(support::SecretText(record(
      client("\"\"", "\"\"", "\" \"", R"(["vim"])", "\"weekly\""), "\"releaseTrust\":[1,2]")));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->client.id, "");
  EXPECT_EQ(parsed->client.providers, std::vector<std::string>{"vim"});
  EXPECT_EQ(parsed->client.update_policy, "weekly");
  EXPECT_EQ(parsed->release_trust, support::Json::parse("[1,2]"));
}

// ---------------------------------------------------------------------------
// client_id_of

struct IdCase {
  const char* name;
  std::optional<std::string> text;
  std::optional<std::string> id;  // expected id; nullopt with `invalid` for InvalidData
  // True only for rows expecting InvalidData. When false, id is the expected result, and it is
  // nullopt for the row with no text.
  bool invalid;
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const IdCase& c, std::ostream* out) { *out << c.name; }

class ClientIdOfTable : public ::testing::TestWithParam<IdCase> {};

// The text is passed as an optional by value. No text means no record, which gives ok with no id,
// not an error.
TEST_P(ClientIdOfTable, ReadsOnlyTheId) {
  const IdCase& c = GetParam();
  std::optional<support::SecretText> text;
  // A SecretText is built only when the row has text, leaving nullopt for the no-text row.
  if (c.text) text.emplace(*c.text);
  auto id = secure_store::client_id_of(std::move(text));
  if (c.invalid) {
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), StoreError::InvalidData);
  } else {
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value(), c.id);
  }
}

// Only the id is checked: an empty token, missing providers or wrongly typed other members still
// yield it. The JSON must still be strict, one value with no duplicate key anywhere, and the id a
// string of 1 to 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    Records, ClientIdOfTable,
    ::testing::Values(
        IdCase{"no_text", std::nullopt, std::nullopt, false},
        IdCase{"full_record", record(client()), "client-1", false},
        IdCase{"empty_token_no_providers", R"({"client":{"id":"c-2","clientToken":""}})", "c-2",
               false},
        IdCase{"other_members_wrong_types",
               R"({"client":{"id":"c-3","providers":7,"updatePolicy":null},"releaseTrust":1})",
               "c-3", false},
        IdCase{"id_64_bytes", "{\"client\":{\"id\":\"" + std::string(64, 'x') + "\"}}",
               std::string(64, 'x'), false},
        IdCase{"id_65_bytes", "{\"client\":{\"id\":\"" + std::string(65, 'x') + "\"}}",
               std::nullopt, true},
        IdCase{"id_empty", R"({"client":{"id":""}})", std::nullopt, true},
        IdCase{"id_number", R"({"client":{"id":5}})", std::nullopt, true},
        IdCase{"no_client", R"({"id":"c"})", std::nullopt, true},
        IdCase{"client_not_object", R"({"client":"c"})", std::nullopt, true},
        IdCase{"duplicate_id", R"({"client":{"id":"a","id":"b"}})", std::nullopt, true},
        IdCase{"duplicate_elsewhere", R"({"client":{"id":"a"},"x":{"y":1,"y":2}})", std::nullopt,
               true},
        IdCase{"trailing_text", R"({"client":{"id":"a"}}{})", std::nullopt, true},
        IdCase{"garbage", "\x01\x02", std::nullopt, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// pending_revocations

struct PendingCase {
  const char* name;
  std::string text;
  std::optional<std::vector<std::string>> ids;  // nullopt: InvalidData
};

// The case's name in test listings and failures, not its bytes.
void PrintTo(const PendingCase& c, std::ostream* out) { *out << c.name; }

class PendingRevocationsTable : public ::testing::TestWithParam<PendingCase> {};

// The quiet read works here because the store is unlocked. Each entry must carry a non-empty
// token, and ids are compared in the order returned.
TEST_P(PendingRevocationsTable, ReadsOrRejectsTheWholeList) {
  const PendingCase& c = GetParam();
  Store store(c.text);
  auto list = secure_store::pending_revocations(store, /*quiet=*/true);
  if (c.ids) {
    ASSERT_TRUE(list.ok()) << c.text;
    std::vector<std::string> ids;
    for (const auto& entry : list.value()) {
      ids.push_back(entry.client_id);
      EXPECT_FALSE(entry.client_token.empty());
    }
    EXPECT_EQ(ids, *c.ids);
  } else {
    ASSERT_FALSE(list.ok()) << c.text;
    EXPECT_EQ(list.error(), StoreError::InvalidData);
  }
}

// Each entry must be an object with exactly clientId and clientToken, both non-empty strings, and
// the id at most 64 bytes. One bad entry fails the whole list rather than being skipped, and
// stored order is kept.
INSTANTIATE_TEST_SUITE_P(
    Records, PendingRevocationsTable,
    ::testing::Values(
        PendingCase{"stored_order",
                    R"([{"clientId":"b","clientToken":"t1"},{"clientId":"a","clientToken":"t2"}])",
                    std::vector<std::string>{"b", "a"}},
        PendingCase{"key_order_free", R"([{"clientToken":"t","clientId":"a"}])",
                    std::vector<std::string>{"a"}},
        PendingCase{"empty_array", "[]", std::vector<std::string>{}},
        PendingCase{"id_64_bytes",
                    "[{\"clientId\":\"" + std::string(64, 'i') + "\",\"clientToken\":\"t\"}]",
                    std::vector<std::string>{std::string(64, 'i')}},
        PendingCase{"third_key", R"([{"clientId":"a","clientToken":"t","at":"now"}])",
                    std::nullopt},
        PendingCase{"one_bad_entry_spoils_all",
                    R"([{"clientId":"a","clientToken":"t"},{"clientId":"","clientToken":"t"}])",
                    std::nullopt},
        PendingCase{"id_65_bytes",
                    "[{\"clientId\":\"" + std::string(65, 'i') + "\",\"clientToken\":\"t\"}]",
                    std::nullopt},
        PendingCase{"token_empty", R"([{"clientId":"a","clientToken":""}])", std::nullopt},
        PendingCase{"token_missing", R"([{"clientId":"a"}])", std::nullopt},
        PendingCase{"token_number", R"([{"clientId":"a","clientToken":1}])", std::nullopt},
        PendingCase{"duplicate_key", R"([{"clientId":"a","clientId":"b","clientToken":"t"}])",
                    std::nullopt},
        PendingCase{"entry_not_object", R"(["a"])", std::nullopt},
        PendingCase{"entry_as_array", R"([["a","t"]])", std::nullopt},
        PendingCase{"object_not_array", R"({"clientId":"a","clientToken":"t"})", std::nullopt},
        PendingCase{"trailing_text", R"([]])", std::nullopt},
        PendingCase{"not_json", "{", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The quiet read tries only read_without_asking: AccessDenied, no prompt, no Read.
// ReadWithoutAsking stays at 1 after both calls, so that single call is the quiet read's. The loud
// read then succeeded through one prompted read without a quiet attempt first.
TEST(PendingRevocations, QuietReadNeverPromptsLoudReadMay) {
  const std::string text = R"([{"clientId":"a","clientToken":"t"}])";
  Store store(text);
  store.set_locked(true);

  auto quiet = secure_store::pending_revocations(store, /*quiet=*/true);
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), StoreError::AccessDenied);
  EXPECT_EQ(store.prompts(), 0);
  EXPECT_EQ(store.calls(Op::Read), 0);

  auto loud = secure_store::pending_revocations(store, /*quiet=*/false);
  ASSERT_TRUE(loud.ok());
  ASSERT_EQ(loud.value().size(), 1u);
  EXPECT_EQ(store.prompts(), 1);
  EXPECT_EQ(store.calls(Op::ReadWithoutAsking), 1);
}

// A missing item reads as an empty list in both modes. Both read operations are failed, so the
// error reaches the caller whichever read each mode uses.
TEST(PendingRevocations, MissingItemIsEmptyAndErrorsPassThrough) {
  Store empty;
  for (bool quiet : {true, false}) {
    auto list = secure_store::pending_revocations(empty, quiet);
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(list.value().empty());
  }
  for (StoreError error : {StoreError::AccessDenied, StoreError::Unavailable}) {
    Store store("[]");
    store.fail(Op::ReadWithoutAsking, error);
    store.fail(Op::Read, error);
    for (bool quiet : {true, false}) {
      auto list = secure_store::pending_revocations(store, quiet);
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error(), error);
    }
  }
}

// ---------------------------------------------------------------------------
// store_pending_revocations

std::vector<secure_store::PendingRevocation> entries(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  // Wraps each token in SecretText and keeps the given order.
  std::vector<secure_store::PendingRevocation> out;
  for (const auto& [id, token] : pairs) out.push_back({id, support::SecretText(token)});
  return out;
}

// The output is compact JSON with clientId before clientToken. Quotes, the backslash and the
// newline are escaped, and the non-ASCII character is written as raw bytes. Reading it back gives
// an equal list, so writer and reader agree.
TEST(StorePendingRevocations, WritesCompactInKeyOrderAndReadsBack) {
  Store store;
  auto list = entries({{"zeta", "t-1"}, {"alpha \"q\" \\ é", "t\n2"}});
  ASSERT_TRUE(secure_store::store_pending_revocations(store, list).ok());
  EXPECT_EQ(store.text(),
            "[{\"clientId\":\"zeta\",\"clientToken\":\"t-1\"},"
            "{\"clientId\":\"alpha \\\"q\\\" \\\\ é\",\"clientToken\":\"t\\n2\"}]");

  auto back = secure_store::pending_revocations(store, /*quiet=*/true);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), list);
}

// An empty list removes the item instead of writing [], so a later read finds nothing stored and
// reports an empty list.
TEST(StorePendingRevocations, EmptyListRemovesTheItem) {
  Store store(R"([{"clientId":"a","clientToken":"t"}])");
  ASSERT_TRUE(secure_store::store_pending_revocations(store, {}).ok());
  EXPECT_EQ(store.text(), std::nullopt);
  EXPECT_EQ(store.calls(Op::Write), 0);
  auto back = secure_store::pending_revocations(store, /*quiet=*/true);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value().empty());
}

// Write and remove are both failed: a non-empty list's error comes from write, an empty list's
// from remove.
TEST(StorePendingRevocations, StoreErrorsPassThrough) {
  for (StoreError error : {StoreError::AccessDenied, StoreError::Unavailable}) {
    Store store("[]");
    store.fail(Op::Write, error);
    store.fail(Op::Remove, error);
    auto written = secure_store::store_pending_revocations(store, entries({{"a", "t"}}));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), error);
    auto removed = secure_store::store_pending_revocations(store, {});
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), error);
  }
}

// Each bad entry follows a good one: empty id, 65-byte id, empty token, an id with an invalid
// byte, or a token that is not valid UTF-8. The whole list is refused with InvalidData before any
// write, so the earlier text survives.
TEST(StorePendingRevocations, NeverWritesAListItsReaderWouldReject) {
  const std::string before = R"([{"clientId":"a","clientToken":"t"}])";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "t"}, {std::string(65, 'x'), "t"}, {"b", ""}, {"b\xFF", "t"}, {"b", "t\xC3"}};
  for (const auto& [id, token] : bad) {
    Store store(before);
    auto list = entries({{"ok", "t"}});
    list.push_back({id, support::SecretText(token)});
    auto written = secure_store::store_pending_revocations(store, list);
    ASSERT_FALSE(written.ok()) << id;
    EXPECT_EQ(written.error(), StoreError::InvalidData);
    EXPECT_EQ(store.text(), before);
    EXPECT_EQ(store.calls(Op::Write), 0);
  }
}

// ---------------------------------------------------------------------------
// add_pending_revocation

TEST(AddPendingRevocation, StoresAloneWhenNothingIsOwed) {
  // With nothing stored, the addition writes a one-entry list in the same compact form
  // store_pending_revocations uses.
  Store store;
  ASSERT_TRUE(secure_store::add_pending_revocation(store, "c-1", support::SecretText(kToken)).ok());
  EXPECT_EQ(store.text(), "[{\"clientId\":\"c-1\",\"clientToken\":\"" + kToken + "\"}]");
}

// Every earlier entry for the id is dropped wherever it sat, and the new one goes last: [a, b, a]
// plus a gives [b, a].
TEST(AddPendingRevocation, ReplacesTheSameClientAndAppendsLast) {
  Store store(
      R"([{"clientId":"a","clientToken":"old"},{"clientId":"b","clientToken":"tb"},{"clientId":"a","clientToken":"older"}])");
  ASSERT_TRUE(secure_store::add_pending_revocation(store, "a", support::SecretText("new")).ok());
  EXPECT_EQ(store.text(),
            R"([{"clientId":"b","clientToken":"tb"},{"clientId":"a","clientToken":"new"}])");
  // Ids differ byte for byte only: "A" is another client.
  ASSERT_TRUE(secure_store::add_pending_revocation(store, "A", support::SecretText("x")).ok());
  // b, a and A make three entries.
  auto list = secure_store::pending_revocations(store, true);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value().size(), 3u);
}

// A list that does not parse stops the addition with InvalidData and no write or remove. A read
// fault passes through with no write too, so an unread list is not replaced by one holding only
// the new entry.
TEST(AddPendingRevocation, AnUnreadableListIsNeverOverwritten) {
  const std::string broken = R"([{"clientId":"a","clientToken":"t"},)";
  Store store(broken);
  auto added = secure_store::add_pending_revocation(store, "b", support::SecretText("t"));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), StoreError::InvalidData);
  EXPECT_EQ(store.text(), broken);
  EXPECT_EQ(store.calls(Op::Write) + store.calls(Op::Remove), 0);

  for (StoreError error : {StoreError::AccessDenied, StoreError::Unavailable}) {
    Store failing(R"([{"clientId":"a","clientToken":"t"}])");
    failing.fail(Op::Read, error);
    auto result = secure_store::add_pending_revocation(failing, "b", support::SecretText("t"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(failing.calls(Op::Write), 0);
  }
}

// On a locked store the addition uses the prompting read: one Read, one prompt, no quiet read. A
// later write fault is returned as is.
TEST(AddPendingRevocation, ReadsWithPromptAndReportsWriteErrors) {
  Store store(R"([{"clientId":"a","clientToken":"t"}])");
  store.set_locked(true);
  ASSERT_TRUE(secure_store::add_pending_revocation(store, "b", support::SecretText("t")).ok());
  EXPECT_EQ(store.calls(Op::Read), 1);
  EXPECT_EQ(store.calls(Op::ReadWithoutAsking), 0);
  EXPECT_EQ(store.prompts(), 1);

  store.fail(Op::Write, StoreError::Unavailable);
  auto failed = secure_store::add_pending_revocation(store, "c", support::SecretText("t"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), StoreError::Unavailable);
}

// An entry the reader would reject must not reach the item: stored, it would
// make every later read InvalidData, and so block every later delivery and
// every later addition.
TEST(AddPendingRevocation, RefusesAnEntryItsReaderWouldReject) {
  struct Bad {
    const char* name;
    std::string id;
    std::string token;
  };
  const Bad cases[] = {
      {"empty_id", "", "t"},
      {"id_65_bytes", std::string(65, 'x'), "t"},
      {"empty_token", "b", ""},
      {"id_not_utf8", std::string(63, 'x') + "\xFF", "t"},  // would be written 66 bytes long
      {"token_not_utf8", "b", "\xC3"},
  };
  const std::string owed = R"([{"clientId":"a","clientToken":"t"}])";
  // Entry checks run before any read, so Read stays at 0 and the stored list is unchanged.
  // Afterwards the owed list still reads quietly and a valid addition still succeeds.
  for (const Bad& c : cases) {
    Store store(owed);
    auto added = secure_store::add_pending_revocation(store, c.id, support::SecretText(c.token));
    ASSERT_FALSE(added.ok()) << c.name;
    EXPECT_EQ(added.error(), StoreError::InvalidData) << c.name;
    EXPECT_EQ(store.text(), owed) << c.name;
    EXPECT_EQ(store.calls(Op::Read), 0)
        << c.name << ": no prompt for an entry that is refused anyway";
    EXPECT_EQ(store.calls(Op::Write), 0) << c.name;

    // What was owed is still deliverable, and later additions still work.
    auto list = secure_store::pending_revocations(store, /*quiet=*/true);
    ASSERT_TRUE(list.ok()) << c.name;
    EXPECT_EQ(list.value().size(), 1u);
    ASSERT_TRUE(secure_store::add_pending_revocation(store, "b", support::SecretText("t")).ok());
  }
}

}  // namespace
