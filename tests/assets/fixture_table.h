// A small asset table built at run time from plain texts, with the same
// index scheme the build uses, for tests of lookup and serving.
#pragma once

#include <brotli/encode.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "assets/asset_table.h"

namespace assets_test {

inline std::string brotli(const std::string& plain) {
  // The encoder's worst-case bound plus some slack sizes the buffer. size is an in/out argument,
  // so the resize trims the output to the bytes actually written.
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 64;
  std::string out(size, '\0');
  // Uses quality 5, a window of 22 (as a power of two) and generic mode.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The span only borrows the string's bytes and stays valid only while that string is alive and
// unchanged.
inline std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

class FixtureTable {
 public:
  // `files`: path → stored (already compressed) bytes.
  explicit FixtureTable(const std::map<std::string, std::string>& files,
                        std::vector<assets::CspHash> global = {},
                        std::map<std::string, std::vector<assets::CspHash>> pages = {}) {
    // Paths and data are kept in deques, so later pushes never move earlier elements. entries_ and
    // pages_ hold views into them, and those views are built only after all pushes are done.
    for (const auto& [path, data] : files) {
      paths_.push_back(path);
      data_.push_back(data);
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      entries_.push_back({paths_[i], bytes_of(data_[i])});
    }
    slots_ = index_for(paths_, seed_);
    global_ = std::move(global);
    for (auto& [page, hashes] : pages) {
      page_paths_.push_back(page);
      page_hashes_.push_back(std::move(hashes));
    }
    for (std::size_t i = 0; i < page_paths_.size(); ++i) {
      pages_.push_back({page_paths_[i], page_hashes_[i]});
    }
    page_slots_ = index_for(page_paths_, page_seed_);
    // table_ aggregates views into this object's members, and table() builds a new AssetTable from
    // it on each call.
    table_ = {entries_, {seed_, slots_}, global_, pages_, {page_seed_, page_slots_}};
  }
  const assets::TableData& data() const { return table_; }
  assets::AssetTable table() const { return assets::AssetTable(table_); }

 private:
  static std::vector<std::uint16_t> index_for(const std::deque<std::string>& keys,
                                              std::uint64_t& seed) {
    std::size_t size = 1;
    while (size < keys.size() * 2) size <<= 1;
    // Seeds are tried from 0 upward until no two keys land in the same slot. The winning seed is
    // written back through the reference parameter.
    for (seed = 0;; ++seed) {
      std::vector<std::uint16_t> slots(size, 0);
      bool clash = false;
      for (std::size_t i = 0; i < keys.size() && !clash; ++i) {
        auto slot = assets::index_hash(seed, keys[i]) & (size - 1);
        clash = slots[slot] != 0;
        // A slot stores the key's index plus one, so 0 marks an empty slot.
        slots[slot] = static_cast<std::uint16_t>(i + 1);
      }
      if (!clash) return slots;
    }
  }

  std::deque<std::string> paths_, data_, page_paths_;
  std::vector<assets::Entry> entries_;
  std::vector<std::uint16_t> slots_, page_slots_;
  std::uint64_t seed_ = 0, page_seed_ = 0;
  std::vector<assets::CspHash> global_;
  std::deque<std::vector<assets::CspHash>> page_hashes_;
  std::vector<assets::PageHashes> pages_;
  assets::TableData table_;
};

}  // namespace assets_test
