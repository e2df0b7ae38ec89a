// Shared pieces of the fuzz targets. A target calls the same reader the
// product calls; a broken property aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with `what` on standard error; libFuzzer reports the input.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline void check(bool holds, const char* what) {
  if (!holds) broken(what);
}

// For targets that serve several readers: the first byte picks one of
// `readers`, which gets the rest of the input.
inline int pick(const std::uint8_t* data, std::size_t size,
                std::initializer_list<void (*)(std::string_view)> readers) {
  if (size < 1) return 0;
  const auto text = bytes(data + 1, size - 1);
  readers.begin()[data[0] % readers.size()](text);
  return 0;
}

}  // namespace fuzz
