// The embedded asset table: the web build's files, each one complete brotli
// stream, found by exact path. The table is constant data produced by the
// build; a value of `AssetTable` is a small view over it and needs no set-up.
//
// Thread safety: every member is const and keeps its working state on the
// caller's stack and in its own output buffer, so any number of threads may
// call it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace assets {

// One stored file: its path key ("/index.html", "/assets/...") and its
// compressed bytes.
struct Entry {
  std::string_view path;
  std::span<const unsigned char> data;
};

enum class HashKind { script, style };

// A content-security source text "'sha256-<base64>'" and the directive kind
// it belongs to.
struct CspHash {
  HashKind kind;
  std::string_view source;
};

struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// An exact-match index made by the build: `hash(seed, key) & (slots.size()-1)`
// selects one slot; a slot holds an entry number plus one, or 0 for none.
// slots.size() is a power of two.
struct PerfectIndex {
  std::uint64_t seed = 0;
  std::span<const std::uint16_t> slots;
};

// The hash the build used to place the keys. Stable across builds and
// platforms: 64-bit FNV-1a over the seed's eight bytes then the key's.
std::uint64_t index_hash(std::uint64_t seed, std::string_view key);

// The constant parts of a table, as the build generates them.
struct TableData {
  std::span<const Entry> entries;
  PerfectIndex index;
  std::span<const CspHash> global_hashes;
  std::span<const PageHashes> pages;
  PerfectIndex page_index;
};

class AssetTable {
 public:
  explicit AssetTable(const TableData& data) : data_(&data) {}

  // The stored entry for `key`, compared byte for byte (letter case counts,
  // the leading "/" is part of the key), or nullptr.
  const Entry* find(std::string_view key) const;

  // The plain bytes of `key` in a new buffer. None when the key is absent and
  // when its stream is corrupt, truncated or followed by stray bytes; nothing
  // is cached, so every call decompresses again.
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;

  // Every entry in stored order.
  std::span<const Entry> entries() const { return data_->entries; }

  // The global hashes followed by the hashes of `page` (none when the page
  // has no entry of its own).
  std::vector<CspHash> hashes_for(std::string_view page) const;

 private:
  const TableData* data_;
};

// Decompresses one complete brotli stream through two 4096-byte windows.
// None for a corrupt stream, a stream that ends early, or bytes after its end.
std::optional<std::vector<unsigned char>> decompress(std::span<const unsigned char> stream);

// The table compiled into this executable from the web build's output.
// Defined by the generated source of the `corvane_assets_embedded` library.
const TableData& embedded_table_data();

}  // namespace assets
