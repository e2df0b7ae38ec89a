// The signed feed: one attack per row, each with its exact error, the
// manifest checks, the name rules, strict Base64 and the built-in key.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <functional>

#include "build_constants.h"
#include "fixtures.h"
#include "runtime/envelope.h"
#include "support/json.h"

namespace {

using runtime::RuntimeError;
using runtime::RuntimeErrorKind;
using runtime_test::json;

// Baseline manifest that every row changes in one field. It has twelve members, and
// `AcceptsEveryWellSignedForm` reuses them in its positional array form. The test later checks
// `archiveSize` 1234 and the two capabilities as typed fields.
json good_manifest() {
  return {
      {"runtimeId", "20260301-abc"},
      {"platform", runtime_test::kPlatform},
      {"corvaneSha", "3f2a"},
      {"pythonVersion", "3.12.1"},
      {"pythonSha256", std::string(64, '0')},
      {"archive", "runtime.tar.gz"},
      {"archiveSha256", "9873bcd2c1db5a23598e7e61f13ac32122f1edc889da505aa5777a81a531dfe0"},
      {"archiveSize", 1234},
      {"executable", "bin/python3"},
      {"installer", "client/install.py"},
      {"capabilities", {"appProviders", "cursorApp"}},
      {"createdAt", "2026-03-01T00:00:00Z"},
  };
}

// Takes the manifest by value, so each row gets its own variant and the baseline stays as it was.
json with(json manifest, const std::string& key, json value) {
  manifest[key] = std::move(value);
  return manifest;
}

// Reference to this platform's envelope inside a signed feed, so that tamper lambdas can edit it
// in place.
json& envelope_of(json& feed) { return feed["platforms"][runtime_test::kPlatform]["envelope"]; }

// Replaces the last data character before "==" so that its unused low bits
// are set: the same 64 bytes to a lenient decoder, refused by a strict one.
std::string with_trailing_bits(std::string signature) {
  // The standard Base64 alphabet. The position of a character in it is its 6-bit value.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // For 64 bytes the encoding is 88 characters ending in "==". The last data character, three from
  // the end, carries two bits of the final byte plus four bits that a canonical encoding leaves
  // zero. Because its value is even, `| 1` always changes the character.
  std::size_t at = signature.size() - 3;
  signature[at] = alphabet[alphabet.find(signature[at]) | 1];
  return signature;
}

// One attack. `tamper` may be empty, meaning the feed is used exactly as signed. In these rows,
// Signature errors are expected with empty text.
struct Row {
  const char* name;
  json signer_case;                   // what the generator signs
  std::function<void(json&)> tamper;  // applied to the signed feed
  RuntimeErrorKind kind;
  std::string text;  // exact text; "*" accepts any reader message
};

// An empty function. Rows that use it rely on the generator alone to produce the bad feed.
const auto kNone = std::function<void(json&)>();

TEST(SelectFromIndex, AttackTable) {
  // Short names so the table stays readable.
  const RuntimeErrorKind Parse = RuntimeErrorKind::Parse, Signature = RuntimeErrorKind::Signature,
                         Manifest = RuntimeErrorKind::Manifest;
  // Message for a feed that has no usable entry for this platform, whatever else is wrong with it.
  const std::string no_runtime = "no runtime for " + runtime_test::kPlatform;
  // A manifest that could never pass the manifest checks. It shows that an unknown key is refused
  // before the manifest is looked at.
  const json broken_manifest = {{"x", 1}};
  std::vector<Row> rows = {
      {"feed without platforms",
       {{"manifest", good_manifest()}},
       [](json& f) {
         f = json{{"other", 1}};
       },
       Parse,
       no_runtime},
      {"feed that is not an object",
       {{"manifest", good_manifest()}},
       [](json& f) { f = json::array(); },
       Parse,
       no_runtime},
      {"unknown platform only",
       {{"manifest", good_manifest()}, {"platform", "darwin-x86_64"}},
       kNone,
       Parse,
       no_runtime},
      {"platform entry not an object",
       {{"manifest", good_manifest()}},
       [](json& f) { f["platforms"][runtime_test::kPlatform] = "x"; },
       Parse,
       no_runtime},
      {"entry without envelope",
       {{"manifest", good_manifest()}},
       [](json& f) { f["platforms"][runtime_test::kPlatform].erase("envelope"); },
       Parse,
       "*"},
      {"envelope with an extra member",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["comment"] = "hi"; },
       Parse,
       "*"},
      {"envelope array of three",
       {{"manifest", good_manifest()}, {"arrayForm", true}},
       [](json& f) { envelope_of(f).erase(3); },
       Parse,
       "*"},
      {"schema version as a float",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["schemaVersion"] = 1.0; },
       Parse,
       "*"},
      {"schema version past 32 bits",
       {{"manifest", good_manifest()}, {"schemaVersion", 4294967297LL}},
       kNone,
       Parse,
       "*"},
      {"schema version 2, validly signed",
       {{"manifest", good_manifest()}, {"schemaVersion", 2}},
       kNone,
       Manifest,
       "schema version"},
      {"schema version 2 is decided before the key",
       {{"manifest", good_manifest()}, {"schemaVersion", 2}, {"keyId", "nobody"}},
       kNone,
       Manifest,
       "schema version"},
      {"unknown key id, broken manifest",
       {{"manifest", broken_manifest}, {"keyId", "nobody-2026-01"}},
       [](json& f) { envelope_of(f)["manifest"]["x"] = 0.5; },
       Signature,
       ""},
      {"key id differs in case only",
       {{"manifest", good_manifest()}, {"keyId", "TEST-KEY-2026-01"}},
       kNone,
       Signature,
       ""},
      {"trusted key of small order",
       {{"manifest", good_manifest()}, {"keyId", "other-key-2025-01"}},
       kNone,
       Signature,
       ""},
      {"signature of 63 bytes",
       {{"manifest", good_manifest()}},
       [](json& f) {
         // Well-formed Base64, but 63 bytes instead of the required length, so the signature is
         // refused.
         std::string sig(63, 'x');
         envelope_of(f)["signature"] =
             runtime_test::base64(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
       },
       Signature,
       ""},
      {"signature without its padding",
       {{"manifest", good_manifest()}},
       [](json& f) {
         // Dropping the final two characters removes the "==" padding.
         std::string sig = envelope_of(f)["signature"];
         envelope_of(f)["signature"] = sig.substr(0, sig.size() - 2);
       },
       Signature,
       ""},
      {"signature with a line break",
       {{"manifest", good_manifest()}},
       [](json& f) {
         std::string sig = envelope_of(f)["signature"];
         // A line break in the middle of otherwise valid Base64.
         envelope_of(f)["signature"] = sig.substr(0, 40) + "\n" + sig.substr(40);
       },
       Signature,
       ""},
      {"signature with non-zero trailing bits",
       {{"manifest", good_manifest()}},
       [](json& f) {
         envelope_of(f)["signature"] = with_trailing_bits(envelope_of(f)["signature"]);
       },
       Signature,
       ""},
      {"signature in the URL-safe alphabet",
       {{"manifest", good_manifest()}},
       [](json& f) {
         std::string sig = envelope_of(f)["signature"];
         // Maps + to - and / to _. If the signature contains neither character, the mapping
         // changes nothing, so a "-" is put in front to guarantee a URL-safe character.
         for (char& c : sig) c = c == '+' ? '-' : c == '/' ? '_' : c;
         envelope_of(f)["signature"] =
             sig.find_first_of("-_") == std::string::npos ? "-" + sig : sig;
       },
       Signature,
       ""},
      {"float in a manifest with a trusted key",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["manifest"]["archiveSize"] = 5.0; },
       Manifest,
       "non-integer number"},
      {"accented letter in the manifest",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["manifest"]["corvaneSha"] = "caf\xc3\xa9"; },
       Manifest,
       "non-printable or non-ASCII text"},
      {"manifest changed after signing",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["manifest"]["archiveSize"] = 1235; },
       Signature,
       ""},
      {"manifest swapped for another signed one",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["manifest"]["runtimeId"] = "20260401-abc"; },
       Signature,
       ""},
      {"key id swapped after signing",
       {{"manifest", good_manifest()}},
       [](json& f) { envelope_of(f)["keyId"] = "other-key-2025-01"; },
       Signature,
       ""},
      {"signature over a pretty-printed form",
       {{"manifest", good_manifest()}, {"signMode", "pretty"}},
       kNone,
       Signature,
       ""},
      {"signature over unsorted members",
       {{"manifest", good_manifest()}, {"signMode", "unsorted"}},
       kNone,
       Signature,
       ""},
      {"signature under another prefix",
       {{"manifest", good_manifest()}, {"prefix", "corvane-other-signing-prefix-v01"}},
       kNone,
       Signature,
       ""},
      {"signed manifest with an extra field",
       {{"manifest", with(good_manifest(), "note", "x")}},
       kNone,
       Manifest,
       "unknown field `note` in RuntimeManifest"},
      {"signed manifest without createdAt",
       {{"manifest",
         [] {
           // Signed without createdAt, so the error comes from the manifest reader and not from
           // the signature check.
           json m = good_manifest();
           m.erase("createdAt");
           return m;
         }()}},
       kNone,
       Manifest,
       "missing field `createdAt` in RuntimeManifest"},
      {"signed manifest with a negative size",
       {{"manifest", with(good_manifest(), "archiveSize", -1)}},
       kNone,
       Manifest,
       "invalid type for `archiveSize`: expected u64"},
      {"signed manifest for another platform",
       {{"manifest", with(good_manifest(), "platform", "darwin-x86_64")}},
       kNone,
       Manifest,
       "platform"},
      {"archive name climbing out",
       {{"manifest", with(good_manifest(), "archive", "../x.tar.gz")}},
       kNone,
       Manifest,
       "names"},
      {"hidden archive name",
       {{"manifest", with(good_manifest(), "archive", ".hidden")}},
       kNone,
       Manifest,
       "names"},
      {"runtime id with a slash",
       {{"manifest", with(good_manifest(), "runtimeId", "a/b")}},
       kNone,
       Manifest,
       "names"},
      // Ids that name the runtime folder's own files: installing one would
      // replace a pointer file, the lock or a staging folder.
      {"runtime id naming the current pointer",
       {{"manifest", with(good_manifest(), "runtimeId", "current.json")}},
       kNone,
       Manifest,
       "names"},
      {"runtime id naming the previous pointer",
       {{"manifest", with(good_manifest(), "runtimeId", "previous.json")}},
       kNone,
       Manifest,
       "names"},
      {"runtime id naming the install lock",
       {{"manifest", with(good_manifest(), "runtimeId", "install.lock")}},
       kNone,
       Manifest,
       "names"},
      {"runtime id of a staging folder",
       {{"manifest", with(good_manifest(), "runtimeId", "20260301-abc.partial")}},
       kNone,
       Manifest,
       "names"},
      {"runtime id of a pointer being written",
       {{"manifest", with(good_manifest(), "runtimeId", "current.json.partial")}},
       kNone,
       Manifest,
       "names"},
      {"absolute executable",
       {{"manifest", with(good_manifest(), "executable", "/usr/bin/python3")}},
       kNone,
       Manifest,
       "entry points"},
      {"executable through ..",
       {{"manifest", with(good_manifest(), "executable", "bin/../python")}},
       kNone,
       Manifest,
       "entry points"},
      {"installer with a leading dot",
       {{"manifest", with(good_manifest(), "installer", "./install.py")}},
       kNone,
       Manifest,
       "entry points"},
      {"digest of 63 digits",
       {{"manifest", with(good_manifest(), "archiveSha256", std::string(63, 'a'))}},
       kNone,
       Manifest,
       "digest"},
      {"digest of 65 digits",
       {{"manifest", with(good_manifest(), "archiveSha256", std::string(65, 'a'))}},
       kNone,
       Manifest,
       "digest"},
      {"digest with a g",
       {{"manifest", with(good_manifest(), "archiveSha256", std::string(63, 'a') + "g")}},
       kNone,
       Manifest,
       "digest"},
      {"size 0", {{"manifest", with(good_manifest(), "archiveSize", 0)}}, kNone, Manifest, "size"},
      {"size one past 256 MiB",
       {{"manifest", with(good_manifest(), "archiveSize", 268435457)}},
       kNone,
       Manifest,
       "size"},
  };

  // All rows go to the generator in a single batch. The size check keeps feed i paired with row i.
  json cases = json::array();
  for (const auto& row : rows) cases.push_back(row.signer_case);
  std::vector<json> feeds = runtime_test::sign_feeds(cases);
  ASSERT_EQ(feeds.size(), rows.size());
  const runtime::TrustConfig trust = runtime_test::test_trust();

  // Each failure must match its row's kind. Taken together, the rows fix the order of the checks:
  // schema version before the key, an unknown key before manifest contents, and the canonical form
  // before the signature.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // A copy, so a tamper never leaks into the signed batch.
    json feed = feeds[i];
    if (rows[i].tamper) rows[i].tamper(feed);
    // Through text, as the feed arrives.
    auto parsed = support::parse_strict(feed.dump());
    ASSERT_TRUE(parsed.has_value());
    auto selected = runtime::select_from_index(*parsed, trust);
    ASSERT_FALSE(selected.ok());
    // Kinds are compared by name so that a mismatch prints readably.
    EXPECT_EQ(runtime::kind_name(selected.error().kind),
              std::string(runtime::kind_name(rows[i].kind)));
    // "*" leaves the reader's own message unchecked.
    if (rows[i].text != "*") {
      EXPECT_EQ(selected.error().text, rows[i].text);
    }
  }
}

TEST(SelectFromIndex, AcceptsEveryWellSignedForm) {
  // The baseline archive digest in upper-case hex, which must be accepted as the same digest.
  std::string upper_digest = "9873BCD2C1DB5A23598E7E61F13AC32122F1EDC889DA505AA5777A81A531DFE0";
  json manifest_array = json::array();
  // The array form of the manifest is positional, so the fields are pushed in the reader's order.
  for (const char* field :
       {"runtimeId", "platform", "corvaneSha", "pythonVersion", "pythonSha256", "archive",
        "archiveSha256", "archiveSize", "executable", "installer", "capabilities", "createdAt"}) {
    manifest_array.push_back(good_manifest()[field]);
  }
  struct Accepted {
    const char* name;
    json signer_case;
  };
  std::vector<Accepted> rows = {
      {"object forms", {{"manifest", good_manifest()}}},
      {"envelope as an array", {{"manifest", good_manifest()}, {"arrayForm", true}}},
      {"manifest as an array", {{"manifest", manifest_array}}},
      {"doubled separator in the executable",
       {{"manifest", with(good_manifest(), "executable", "bin//python3")}}},
      {"upper-case digest", {{"manifest", with(good_manifest(), "archiveSha256", upper_digest)}}},
      {"size of exactly 256 MiB", {{"manifest", with(good_manifest(), "archiveSize", 268435456)}}},
      {"name of 200 bytes",
       {{"manifest", with(good_manifest(), "archive", std::string(200, 'a'))}}},
  };
  json cases = json::array();
  for (const auto& row : rows) cases.push_back(row.signer_case);
  std::vector<json> feeds = runtime_test::sign_feeds(cases);
  const runtime::TrustConfig trust = runtime_test::test_trust();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto parsed = support::parse_strict(feeds[i].dump());
    ASSERT_TRUE(parsed.has_value());
    auto selected = runtime::select_from_index(*parsed, trust);
    ASSERT_TRUE(selected.ok()) << runtime::describe(selected.error());
    EXPECT_EQ(selected->manifest.platform, runtime_test::kPlatform);
    // The archive path is built from a fixed download path, the runtime id and the archive name.
    EXPECT_EQ(selected->archive_path,
              "/downloads/client-runtime/20260301-abc/" + selected->manifest.archive);
  }
  // Fields arrive typed.
  auto parsed = support::parse_strict(feeds[0].dump());
  auto selected = runtime::select_from_index(*parsed, trust);
  EXPECT_EQ(selected->manifest.archive_size, 1234u);
  EXPECT_EQ(selected->manifest.capabilities,
            (std::vector<std::string>{"appProviders", "cursorApp"}));
  EXPECT_EQ(selected->manifest.created_at, "2026-03-01T00:00:00Z");
}

// Only the first trusted key with a matching id is tried. A wrong key placed ahead of the right
// one fails the feed, and so does an undecodable one. Both give signature(), not a parse error.
TEST(SelectFromIndex, UsesTheFirstTrustedKeyWithTheId) {
  auto feeds = runtime_test::sign_feeds(json::array({{{"manifest", good_manifest()}}}));
  auto parsed = support::parse_strict(feeds[0].dump());
  runtime::TrustConfig trust = runtime_test::test_trust();
  // A second, valid entry behind a wrong one with the same id is never reached.
  trust.keys.insert(trust.keys.begin(),
                    {runtime_test::kTestKeyId, "9LSYb1MGQ/1Mq6LjQtZwcjdEocPnmUYDvc9DLRQGyj8="});
  EXPECT_EQ(runtime::select_from_index(*parsed, trust).error(), RuntimeError::signature());
  trust.keys.front().public_key_base64 = "not base64";
  EXPECT_EQ(runtime::select_from_index(*parsed, trust).error(), RuntimeError::signature());
}

// `safe_name` accepts a single component of up to 200 bytes, without spaces, slashes, non-ASCII
// bytes or a leading nothing. `safe_relative` refuses only absolute paths, a leading "./", "."
// alone and any ".." component. It accepts doubled or trailing separators, inner "." components
// and any characters.
TEST(NameRules, SafeNameAndSafeRelative) {
  struct Case {
    std::string text;
    bool name;
    bool relative;
  };
  const Case cases[] = {
      {"runtime-1.2_3.tar.gz", true, true},
      {"", false, false},
      {".hidden", false, true},  // a dotted file name is still a plain component
      {std::string(200, 'a'), true, true},
      {std::string(201, 'a'), false, true},
      {"a b", false, true},
      {"a/b", false, true},
      {"caf\xc3\xa9", false, true},
      {"bin//python3", false, true},
      {"bin/python3/", false, true},
      {"bin/./python3", false, true},
      {"/usr/bin/python3", false, false},
      {"./bin/python3", false, false},
      {".", false, false},
      {"..", false, false},
      {"bin/../python", false, false},
      {"bin/..", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtime::safe_name(c.text), c.name);
    EXPECT_EQ(runtime::safe_relative(c.text), c.relative);
  }
}

// An id is reserved when it equals current.json, previous.json or install.lock, ignoring case, or
// when it ends in ".partial", also ignoring case. A name ending in "-partial" without the dot, or
// merely starting with a reserved name, stays free.
TEST(NameRules, RuntimeIdsThatNameTheFoldersOwnFiles) {
  const std::pair<std::string, bool> cases[] = {
      {"current.json", true},
      {"previous.json", true},
      {"install.lock", true},
      {"x.partial", true},
      {"previous.json.partial", true},
      {"20260301-abc", false},
      {"current.json2", false},
      {"20260301-partial", false},
      {"partial", false},
      {"Current.JSON", true},
      {"x.PARTIAL", true},
  };
  for (const auto& [id, reserved] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(runtime::reserved_runtime_id(id), reserved);
  }
}

TEST(StrictBase64, RefusesEveryNonCanonicalSpelling) {
  struct Case {
    const char* text;
    std::size_t length;
    bool ok;
  };
  // Decoding succeeds only for the one canonical spelling of exactly `length` bytes. For example,
  // "AAEC" decodes to exactly 3 bytes and "AAECAw==" to exactly 4.
  const Case cases[] = {
      {"AAECAw==", 4, true},
      {"AAECAw", 4, false},      // padding missing
      {"AAECAw=", 4, false},     // padding short
      {"AAECAw===", 4, false},   // padding long
      {"AAECAx==", 4, false},    // non-zero trailing bits
      {"AAEC Aw==", 4, false},   // whitespace
      {"AAECAw==\n", 4, false},  // trailing line break
      {"AAECAw==AA", 4, false},  // text after the padding
      {"AAECAw==", 3, false},    // wrong length
      {"AAECAw==", 5, false},
      {"AAEC", 3, true},
      {"-_8=", 2, false},  // URL-safe alphabet
      // Bytes above 0x7f: the library's decoder maps some of them to digits.
      {"\xb6Q==", 1, false},
      {"Q\xe1==", 1, false},
      {"QUJ\xc4", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtime::decode_base64_exact(c.text, c.length).has_value(), c.ok);
  }
}

TEST(BuiltInTrust, HasTheFormOfAReleaseKey) {
  const std::string id(build_constants::kReleaseKeyId);
  // Nineteen characters: a seven-character year and month, with a hyphen before them. That leaves
  // eleven characters for the two lower-case words and their joining hyphen.
  ASSERT_EQ(id.size(), 19u);
  // Two lower-case words, a year and a month, joined by hyphens.
  std::size_t first = id.find('-');
  std::size_t second = id.find('-', first + 1);
  ASSERT_NE(second, std::string::npos);
  for (std::size_t i = 0; i < second; ++i) {
    if (i != first) {
      EXPECT_TRUE(id[i] >= 'a' && id[i] <= 'z') << id;
    }
  }
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, first + 1);
  const std::string date = id.substr(second + 1);
  ASSERT_EQ(date.size(), 7u);
  EXPECT_EQ(date[4], '-');
  // `stoi` throws on a non-numeric year or month, which fails the test.
  int year = std::stoi(date.substr(0, 4)), month = std::stoi(date.substr(5, 2));
  EXPECT_GE(year, 2024);
  EXPECT_TRUE(month >= 1 && month <= 12);

  const std::string key(build_constants::kReleasePublicKey);
  // 32 bytes take 11 Base64 groups, which is 44 characters including one "=".
  ASSERT_EQ(key.size(), 44u);
  auto raw = runtime::decode_base64_exact(key, 32);
  ASSERT_TRUE(raw.has_value());
  // libsodium's check returns 1 only for an encoding of a valid curve point, so a malformed
  // built-in key fails here rather than at verification time.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(raw->data())),
            1);

  const std::string prefix(build_constants::kRuntimeSigningPrefix);
  // The prefix has exactly 32 characters, all lower-case letters, digits or hyphens, and at least
  // one of them is a digit.
  ASSERT_EQ(prefix.size(), 32u);
  bool digit = false;
  for (char c : prefix) {
    EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-' || (c >= '0' && c <= '9')) << prefix;
    digit = digit || (c >= '0' && c <= '9');
  }
  EXPECT_TRUE(digit);

  const runtime::TrustConfig& trust = runtime::built_in_trust();
  ASSERT_EQ(trust.keys.size(), 1u);
  EXPECT_EQ(trust.keys[0].key_id, id);
  EXPECT_EQ(trust.keys[0].public_key_base64, key);
  EXPECT_EQ(trust.signing_prefix, prefix);
  // "linux-" and the architecture the build targets, which is this machine's.
  struct utsname machine {};
  // `uname` gives this machine's architecture, which is what the expected platform key is built
  // from.
  ASSERT_EQ(::uname(&machine), 0);
  EXPECT_EQ(trust.platform_key, std::string("linux-") + machine.machine);
  EXPECT_EQ(trust.download_origin, build_constants::kConsoleOrigin);
  // The built-in trust adds no extra certificate authorities for downloads.
  EXPECT_TRUE(trust.extra_ca_pem.empty());
}

}  // namespace
