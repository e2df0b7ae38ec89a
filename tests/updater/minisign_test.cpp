/*
 * Tests minisign signature checking through updater::verify_release and public-key parsing through
 * updater::parse_public_key, using keys from the SigningKey fixture. Forged signatures are built
 * by decoding a real signature file, rewriting one of its lines or some of that line's decoded
 * bytes, and re-encoding it. Each forgery must fail with an error that contains a given substring.
 * The prehashed and legacy signatures of the same bytes must both verify.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "updater/fixtures.h"

namespace updater_test {
namespace {

// Rewrites line `index` of the signature file behind `signature_base64`.
std::string edit_line(const std::string& signature_base64, std::size_t index,
                      const std::function<std::string(std::string)>& edit) {
  // Decodes to the raw signature text, splits it at each newline into lines without their newline,
  // lets edit rewrite the chosen line, then joins every line back with a trailing newline and
  // re-encodes; an index past the last line throws from at().
  std::string file = unbase64(signature_base64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  lines.at(index) = edit(lines.at(index));
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return base64(out);
}

// Replaces bytes [at, at+n) of a Base64 line's decoded content.
std::string patch_bytes(const std::string& line, std::size_t at, const std::string& bytes) {
  // Overwrites bytes.size() decoded bytes starting at at, so the line keeps its length whenever
  // the patch fits inside it.
  std::string raw = unbase64(line);
  raw.replace(at, bytes.size(), bytes);
  return base64(raw);
}

TEST(Minisign, VerifiesWhatTheToolSignsAndRefusesEveryForgery) {
  SigningKey trusted;
  SigningKey other;
  const std::string release = "release bytes\n" + std::string(100000, 'x');
  // Passing true asks for a legacy signature of the same bytes; the default form is the prehashed
  // one, and both must verify under the trusted key.
  const std::string prehashed = trusted.sign(release);
  const std::string legacy = trusted.sign(release, true);
  std::string key_file = unbase64(trusted.public_base64());
  std::string key_line = key_file.substr(key_file.find('\n') + 1);
  // The key file's second line is the Base64 key; its decoded bytes hold the two-byte algorithm
  // first and then the 8-byte key id at offset 2, which a forgery below copies into another key's
  // signature.
  const std::string key_id = unbase64(key_line.substr(0, key_line.find('\n'))).substr(2, 8);
  const std::string sig_file = unbase64(prehashed);
  // Cuts just after the second newline, keeping the untrusted comment and signature lines and
  // dropping the trusted comment and global signature.
  const std::string two_lines =
      sig_file.substr(0, sig_file.find('\n', sig_file.find('\n') + 1) + 1);

  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    const char* error;  // nullptr: verifies
  };
  // Signature file lines are indexed 0 untrusted comment, 1 signature line (algorithm bytes, then
  // the key id at offset 2), 2 trusted comment, 3 global signature. A signature carrying the
  // trusted key id must still fail on the signature itself, and relabelling a prehashed signature
  // "Ed" must fail rather than verify as legacy.
  const Case cases[] = {
      {"prehashed", prehashed, release, nullptr},
      {"legacy", legacy, release, nullptr},
      {"empty file", trusted.sign(""), "", nullptr},
      {"other key", other.sign(release), release, "another key id"},
      {"other key under the trusted key id",
       edit_line(other.sign(release), 1,
                 [&](std::string line) { return patch_bytes(line, 2, key_id); }),
       release, "does not match the bytes"},
      {"changed bytes", prehashed, release + "!", "does not match the bytes"},
      {"changed bytes, legacy", legacy, release.substr(1), "does not match the bytes"},
      {"edited trusted comment",
       edit_line(prehashed, 2, [](std::string line) { return line + " file:other"; }), release,
       "trusted comment"},
      {"bad global signature",
       edit_line(prehashed, 3, [](std::string line) { return patch_bytes(line, 0, "\x01"); }),
       release, "trusted comment"},
      {"prehashed relabelled legacy",
       edit_line(prehashed, 1, [](std::string line) { return patch_bytes(line, 0, "Ed"); }),
       release, "does not match the bytes"},
      {"unknown algorithm",
       edit_line(prehashed, 1, [](std::string line) { return patch_bytes(line, 0, "XY"); }),
       release, "algorithm"},
      {"truncated signature", prehashed.substr(0, prehashed.size() - 12), release, "signature"},
      {"truncated signature line",
       edit_line(prehashed, 1, [](std::string line) { return line.substr(0, 40); }), release,
       "malformed"},
      {"missing trusted comment", base64(two_lines), release, "not a minisign signature"},
      {"not Base64", "%%%%", release, "not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is checked against the trusted key, so only the prehashed, legacy and empty-file
    // cases may succeed.
    auto result = updater::verify_release(trusted.public_base64(), c.signature, c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // ASSERT ends this case on an unexpected success, so error() is never read from a successful
      // result.
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

TEST(Minisign, ReadsTheKeyFileAndRefusesMalformedKeys) {
  SigningKey trusted;
  const std::string file = unbase64(trusted.public_base64());
  // The second check shows that the Base64 helpers round-trip the key file without changing its
  // length.
  ASSERT_TRUE(updater::parse_public_key(trusted.public_base64()));
  EXPECT_EQ(base64(file).size(), trusted.public_base64().size());

  // Everything after the comment line: the Base64 key line together with its final newline.
  const std::string key_line = file.substr(file.find('\n') + 1);
  // The short key drops the final newline and nine Base64 characters before a newline is added
  // back; the third case keeps a comment line but overwrites the decoded key's two algorithm bytes
  // with "ED"; the last case is empty input.
  const std::string cases[] = {
      base64(key_line),                                 // no comment line
      base64(file.substr(0, file.size() - 10) + "\n"),  // short key
      base64("untrusted comment: x\n" +
             patch_bytes(key_line.substr(0, key_line.size() - 1), 0,
                         "ED") +
             "\n"),  // not an Ed25519 key
      "",
  };
  for (const auto& text : cases) {
    // Printing the decoded text shows which malformed key was accepted.
    EXPECT_FALSE(updater::parse_public_key(text)) << unbase64(text);
  }
}

}  // namespace
}  // namespace updater_test
