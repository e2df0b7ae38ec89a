/*
 * Finds embedded files by exact path through a build-made perfect-hash index and inflates their
 * brotli streams. `lookup` maps a key to one candidate with `index_hash` and confirms it by
 * comparing keys; it serves both the entry index and the per-page hash index, beneath `find`,
 * `get` and `hashes_for`. `decompress` keeps its decoder and both windows local to one call, so
 * calls share nothing.
 */
#include "assets/asset_table.h"

#include <array>
#include <cstring>

#include <brotli/decode.h>

namespace assets {

namespace {

constexpr std::size_t kWindow = 4096;

std::optional<std::size_t> lookup(const PerfectIndex& index, std::string_view key, auto&& key_of,
                                  std::size_t count) {
  if (index.slots.empty()) {
    return std::nullopt;
  }
  // slots.size() is a power of two, so the mask keeps the low bits: with 8 slots the mask is 7,
  // and a hash ending in binary 1101 selects slot 5.
  std::uint64_t mask = index.slots.size() - 1;
  std::uint16_t slot = index.slots[static_cast<std::size_t>(index_hash(index.seed, key) & mask)];
  // 0 marks an empty slot, and a value above `count` would index past the table; both mean absent.
  if (slot == 0 || slot > count) {
    return std::nullopt;
  }
  std::size_t candidate = slot - 1u;
  std::string_view stored = key_of(candidate);
  // Any key, stored or not, lands on some slot, so only a byte-for-byte match with the stored key
  // proves a hit.
  if (stored.size() != key.size() || std::memcmp(stored.data(), key.data(), key.size()) != 0) {
    return std::nullopt;
  }
  return candidate;
}

}  // namespace

std::uint64_t index_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  // Seed bytes go in low byte first through shifts, so the result does not depend on the
  // platform's byte order.
  for (int i = 0; i < 8; ++i) {
    mix(static_cast<unsigned char>(seed >> (8 * i)));
  }
  for (char c : key) {
    mix(static_cast<unsigned char>(c));
  }
  return h;
}

const Entry* AssetTable::find(std::string_view key) const {
  auto found = lookup(
      data_->index, key, [this](std::size_t i) { return data_->entries[i].path; },
      data_->entries.size());
  return found ? &data_->entries[*found] : nullptr;
}

std::optional<std::vector<unsigned char>> AssetTable::get(std::string_view key) const {
  const Entry* entry = find(key);
  if (!entry) {
    return std::nullopt;
  }
  return decompress(entry->data);
}

std::vector<CspHash> AssetTable::hashes_for(std::string_view page) const {
  std::vector<CspHash> out(data_->global_hashes.begin(), data_->global_hashes.end());
  auto found = lookup(
      data_->page_index, page, [this](std::size_t i) { return data_->pages[i].page; },
      data_->pages.size());
  if (found) {
    const auto& extra = data_->pages[*found].hashes;
    out.insert(out.end(), extra.begin(), extra.end());
  }
  return out;
}

std::optional<std::vector<unsigned char>> decompress(std::span<const unsigned char> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) {
    return std::nullopt;
  }
  std::vector<unsigned char> out;
  out.reserve(stream.size());
  std::array<unsigned char, kWindow> in_window;
  std::array<unsigned char, kWindow> out_window;
  std::size_t consumed = 0;  // bytes of `stream` moved into the input window so far
  std::size_t available_in = 0;
  const std::uint8_t* next_in = in_window.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  bool failed = false;
  while (true) {
    // Refill only after the decoder has taken the whole window; when it stops for output space, it
    // keeps its place in `next_in` and `available_in`.
    if (available_in == 0 && consumed < stream.size()) {
      std::size_t n = std::min(kWindow, stream.size() - consumed);
      std::memcpy(in_window.data(), stream.data() + consumed, n);
      consumed += n;
      available_in = n;
      next_in = in_window.data();
    }
    std::size_t available_out = kWindow;
    std::uint8_t* next_out = out_window.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    // Output is appended before the result is checked, so bytes written by the call that reports
    // success are kept.
    out.insert(out.end(), out_window.data(), out_window.data() + (kWindow - available_out));
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      failed = true;
      break;
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // One complete stream and nothing after it.
      failed = available_in != 0 || consumed != stream.size();
      break;
    }
    // Input is exhausted yet the decoder wants more. An empty `stream`, for example, fails here on
    // the first pass.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 &&
        consumed == stream.size()) {
      failed = true;  // the stream ended early
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  if (failed) {
    return std::nullopt;
  }
  return out;
}

}  // namespace assets
