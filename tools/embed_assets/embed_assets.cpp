// Build step: compiles a web build's output folder into a C++ source that
// defines `assets::embedded_table_data()`.
//
//   corvane_embed_assets <dist folder> <output .cpp>
//
// Every regular file becomes one entry keyed "/" + its path relative to the
// folder, compressed as one brotli stream (quality 11, 22-bit window). The
// index is a perfect hash found by trying seeds. The global hashes are the
// SHA-256 script sources of the .js files; each .html file gets the hashes of
// its inline scripts and styles. The output is only rewritten when it
// changes, so an unchanged web build causes no recompilation.
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

std::uint64_t index_hash(std::uint64_t seed, const std::string& key) {
  // Must stay identical to assets::index_hash.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(seed >> (8 * i)));
  for (char c : key) mix(static_cast<unsigned char>(c));
  return h;
}

struct Index {
  std::uint64_t seed = 0;
  std::vector<std::uint16_t> slots;
};

Index perfect_index(const std::vector<std::string>& keys) {
  std::size_t size = 1;
  while (size < keys.size() * 2) size <<= 1;
  for (;; size <<= 1) {
    for (std::uint64_t seed = 0; seed < 100000; ++seed) {
      std::vector<std::uint16_t> slots(size, 0);
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
        auto slot = static_cast<std::size_t>(index_hash(seed, keys[i]) & (size - 1));
        if (slots[slot] != 0) clash = true;
        slots[slot] = static_cast<std::uint16_t>(i + 1);
      }
      if (!clash) return Index{seed, std::move(slots)};
    }
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(text) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Contents of inline <tag>...</tag> elements; for scripts only those without a
// src attribute.
std::vector<std::string> inline_blocks(const std::string& html, const std::string& tag) {
  std::vector<std::string> out;
  std::string lowered = lower(html);
  std::string open = "<" + tag;
  std::string close = "</" + tag;
  std::size_t at = 0;
  while ((at = lowered.find(open, at)) != std::string::npos) {
    std::size_t head_end = lowered.find('>', at);
    if (head_end == std::string::npos) break;
    std::string head = lowered.substr(at, head_end - at);
    std::size_t body_end = lowered.find(close, head_end);
    if (body_end == std::string::npos) break;
    bool external = tag == "script" && head.find(" src") != std::string::npos;
    std::string body = html.substr(head_end + 1, body_end - head_end - 1);
    if (!external && !body.empty()) out.push_back(body);
    at = body_end;
  }
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char raw : s) {
    auto c = static_cast<unsigned char>(raw);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 32 == 31) out << '\n';
  }
}

void write_index(std::ostream& out, const std::string& name, const Index& index) {
  out << "constexpr std::uint16_t " << name << "[] = {";
  for (auto v : index.slots) out << v << ',';
  out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: corvane_embed_assets <dist folder> <output .cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  fs::path dist = argv[1];
  fs::path output = argv[2];
  if (!fs::is_directory(dist)) {
    std::cerr << "no web build output at " << dist << "\n";
    return 1;
  }

  std::vector<std::string> keys;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (item.is_regular_file()) {
#pragma GCC diagnostic push
// g++ 12 at -O3 reports prepending text to a temporary string as an
// overlapping copy (-Wrestrict); the two never share storage.
#pragma GCC diagnostic ignored "-Wrestrict"
      keys.push_back("/" + fs::relative(item.path(), dist).generic_string());
#pragma GCC diagnostic pop
    }
  }
  std::sort(keys.begin(), keys.end());
  if (keys.size() >= 65535) {
    std::cerr << "too many files\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated from the web build output by corvane_embed_assets. Do not edit.\n"
         "#include <cstdint>\n\n#include \"assets/asset_table.h\"\n\n"
         "namespace assets {\nnamespace {\n\n";

  std::vector<std::string> global_hashes;
  struct Page {
    std::string key;
    std::vector<std::pair<bool, std::string>> hashes;  // script?, source
  };
  std::vector<Page> pages;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string plain = read_file(dist / keys[i].substr(1));
    std::string packed = compress(plain);
    out << "alignas(16) constexpr unsigned char kFile" << i << "[] = {\n";
    write_bytes(out, packed);
    out << "};\n";
    std::string lowered = lower(keys[i]);
    if (lowered.ends_with(".js") || lowered.ends_with(".mjs")) {
      global_hashes.push_back(sha256_source(plain));
    } else if (lowered.ends_with(".html")) {
      Page page{keys[i], {}};
      for (auto& block : inline_blocks(plain, "script")) {
        page.hashes.emplace_back(true, sha256_source(block));
      }
      for (auto& block : inline_blocks(plain, "style")) {
        page.hashes.emplace_back(false, sha256_source(block));
      }
      pages.push_back(std::move(page));
    }
  }

  out << "\nconstexpr Entry kEntries[] = {\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out << "    {" << quote(keys[i]) << ", {kFile" << i << ", sizeof kFile" << i << "}},\n";
  }
  out << "};\n";
  Index index = perfect_index(keys);
  write_index(out, "kSlots", index);

  out << "constexpr CspHash kGlobalHashes[] = {\n";
  for (auto& h : global_hashes) out << "    {HashKind::script, " << quote(h) << "},\n";
  if (global_hashes.empty()) out << "    {HashKind::script, \"\"},\n";
  out << "};\n";
  std::vector<std::string> page_keys;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    page_keys.push_back(pages[p].key);
    out << "constexpr CspHash kPage" << p << "[] = {\n";
    for (auto& [script, source] : pages[p].hashes) {
      out << "    {" << (script ? "HashKind::script" : "HashKind::style") << ", " << quote(source)
          << "},\n";
    }
    if (pages[p].hashes.empty()) out << "    {HashKind::script, \"\"},\n";
    out << "};\n";
  }
  out << "constexpr PageHashes kPages[] = {\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "    {" << quote(pages[p].key) << ", std::span<const CspHash>(kPage" << p << ", "
        << pages[p].hashes.size() << ")},\n";
  }
  if (pages.empty()) out << "    {\"\", {}},\n";
  out << "};\n";
  Index page_index = perfect_index(page_keys);
  write_index(out, "kPageSlots", page_index);

  out << "\nconstexpr TableData kTable{\n"
      << "    kEntries,\n"
      << "    {" << index.seed << "ULL, kSlots},\n"
      << "    std::span<const CspHash>(kGlobalHashes, " << global_hashes.size() << "),\n"
      << "    std::span<const PageHashes>(kPages, " << pages.size() << "),\n"
      << "    {" << page_index.seed << "ULL, kPageSlots},\n"
      << "};\n\n}  // namespace\n\n"
      << "const TableData& embedded_table_data() { return kTable; }\n\n}  // namespace assets\n";

  std::string text = out.str();
  if (fs::exists(output) && read_file(output) == text) {
    return 0;
  }
  fs::create_directories(output.parent_path());
  fs::path partial = output;
  partial += ".partial";
  {
    std::ofstream file(partial, std::ios::binary);
    file << text;
    if (!file) {
      std::cerr << "cannot write " << partial << "\n";
      return 1;
    }
  }
  fs::rename(partial, output);
  return 0;
}
