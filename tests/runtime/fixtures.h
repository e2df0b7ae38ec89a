// Shared pieces of the runtime installer's tests: the test signing key, the
// Python generator (tools/test_runtime/runtime_gen.py, an independent
// implementation of the canonical form and the signing) and a small tar
// writer for archives no ordinary tool would make.
#pragma once

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_constants.h"
#include "doubles/temp_folder.h"
#include "runtime/envelope.h"
#include "runtime/trust.h"

namespace runtime_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kGenerator =
    std::string(CORVANE_SOURCE_DIR) + "/tools/test_runtime/runtime_gen.py";
inline const std::string kTestSeedHex =
    "4f2b9c1d7e0a5583c6d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5061728394a5b6c7d";
inline const std::string kTestKeyId = "test-key-2026-01";
inline const std::string kTestPrefix = "corvane-test-signing-prefix-v001";
inline const std::string kPlatform = std::string(build_constants::kRuntimePlatform);

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

inline std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// Runs the generator with `args` and `input` on standard input; its JSON answer.
inline json run_generator(const std::vector<std::string>& args, const std::string& input = "{}") {
  test_doubles::TempFolder scratch;
  write_text(scratch / "in.json", input);
#pragma GCC diagnostic push
// g++ 12 at -O3 reports prepending text to a temporary string as an
// overlapping copy (-Wrestrict); the two never share storage.
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string command = "/usr/bin/python3 -E " + shell_quote(kGenerator);
  for (const auto& arg : args) command += " " + shell_quote(arg);
  command += " < " + shell_quote((scratch / "in.json").string()) + " > " +
             shell_quote((scratch / "out.json").string());
#pragma GCC diagnostic pop
  int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error("generator failed: " + command);
  return json::parse(read_text(scratch / "out.json"));
}

inline std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The test key's public half, derived here with libsodium while the
// generator signs with the same seed through python3-cryptography.
inline std::string test_public_key() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  unsigned char seed[32], pk[32], sk[64];
  sodium_hex2bin(seed, sizeof seed, kTestSeedHex.data(), kTestSeedHex.size(), nullptr, nullptr,
                 nullptr);
  crypto_sign_seed_keypair(pk, sk, seed);
  return base64(pk, sizeof pk);
}

inline runtime::TrustConfig test_trust(std::string origin = "https://127.0.0.1:1") {
  runtime::TrustConfig trust;
  trust.keys = {{"other-key-2025-01", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                {kTestKeyId, test_public_key()}};
  trust.signing_prefix = kTestPrefix;
  trust.platform_key = kPlatform;
  trust.download_origin = std::move(origin);
  return trust;
}

// Signs each case (see the generator's "sign" command); one feed per case.
inline std::vector<json> sign_feeds(const json& cases) {
  json answer = run_generator({"sign", "--seed-hex", kTestSeedHex, "--key-id", kTestKeyId,
                               "--prefix", kTestPrefix, "--platform", kPlatform},
                              json{{"cases", cases}}.dump());
  return answer.get<std::vector<json>>();
}

struct GeneratedRuntime {
  json manifest;      // the 12 manifest fields
  fs::path archive;   // the archive file
  std::string bytes;  // its content
};

// A runtime archive from the generator, written under `out`.
inline GeneratedRuntime generate_runtime(const fs::path& out,
                                         const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"runtime", "--out", out.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  json answer = run_generator(args);
  GeneratedRuntime runtime{answer.at("manifest"), answer.at("path").get<std::string>(), {}};
  runtime.bytes = read_text(runtime.archive);
  return runtime;
}

inline runtime::RuntimeManifest to_manifest(const json& value) {
  auto read = runtime::read_manifest(value);
  if (!read) throw std::runtime_error("bad manifest: " + read.error());
  return *read;
}

inline std::string gzip(const std::string& raw) {
  z_stream stream{};
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, raw.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Writes tar blocks by hand, so tests can make entries that tar tools refuse
// to write (absolute paths, "..", devices from nowhere, broken fields).
class TarWriter {
 public:
  struct Header {
    std::string name;
    char type = '0';
    std::string content;
    std::string link;
    std::string mode = "0000644";  // the raw mode field text
    std::string magic = std::string(
        "ustar\0"
        "00",
        8);
    std::string prefix;
    bool break_checksum = false;
  };

  TarWriter& add(Header h) {
    char block[512] = {};
    put(block, 0, 100, h.name);
    put(block, 100, 8, h.mode);
    put(block, 108, 8, "0000000");
    put(block, 116, 8, "0000000");
    put(block, 124, 12, octal(h.content.size(), 11));
    put(block, 136, 12, octal(1767225600, 11));
    block[156] = h.type;
    put(block, 157, 100, h.link);
    std::memcpy(block + 257, h.magic.data(), std::min<std::size_t>(h.magic.size(), 8));
    put(block, 345, 155, h.prefix);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    if (h.break_checksum) sum += 1;
    put(block, 148, 8, octal(sum, 6) + std::string("\0 ", 2));
    data_.append(block, 512);
    data_ += h.content;
    data_.append((512 - h.content.size() % 512) % 512, '\0');
    return *this;
  }
  static Header header(std::string name, char type, std::string content = "", std::string link = "",
                       std::string mode = "0000644") {
    Header h;
    h.name = std::move(name);
    h.type = type;
    h.content = std::move(content);
    h.link = std::move(link);
    h.mode = std::move(mode);
    return h;
  }
  TarWriter& file(const std::string& name, const std::string& content,
                  std::string mode = "0000644") {
    return add(header(name, '0', content, "", std::move(mode)));
  }
  TarWriter& dir(const std::string& name) { return add(header(name, '5', "", "", "0000755")); }
  TarWriter& symlink(const std::string& name, const std::string& target) {
    return add(header(name, '2', "", target, "0000777"));
  }
  TarWriter& entry(const std::string& name, char type, const std::string& link = "") {
    return add(header(name, type, "", link));
  }
  // A pax extended header that applies to the next entry.
  TarWriter& pax(const std::map<std::string, std::string>& records) {
    std::string body;
    for (const auto& [key, value] : records) {
      std::string record = " " + key + "=" + value + "\n";
      std::size_t length = record.size() + 1;
      while (std::to_string(length).size() + record.size() != length) ++length;
      body += std::to_string(length) + record;
    }
    return add(header("PaxHeader", 'x', body));
  }
  // A GNU long name ('L') or long link ('K') for the next entry.
  TarWriter& gnu_long(char type, const std::string& text) {
    Header h = header("././@LongLink", type, text + std::string(1, '\0'));
    h.magic = std::string("ustar  \0", 8);
    return add(h);
  }
  TarWriter& raw(const std::string& bytes) {
    data_ += bytes;
    return *this;
  }
  std::string tar(bool end_marker = true) const {
    return end_marker ? data_ + std::string(1024, '\0') : data_;
  }
  std::string tgz(bool end_marker = true) const { return gzip(tar(end_marker)); }

 private:
  static std::string octal(unsigned long long value, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", digits, value);
    return buf;
  }
  static void put(char* block, std::size_t at, std::size_t width, const std::string& text) {
    std::memcpy(block + at, text.data(), std::min(width, text.size()));
  }
  std::string data_;
};

}  // namespace runtime_test

namespace runtime {
// Readable failures in test output.
inline void PrintTo(const RuntimeError& error, std::ostream* out) { *out << describe(error); }
}  // namespace runtime
