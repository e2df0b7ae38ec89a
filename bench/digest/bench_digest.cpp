// SHA-256 throughput of the digest the installer and the updater use
// (runtime::sha256_hex, through libcrypto) against libsodium's portable one,
// over the same buffer, alternating, median of the rounds:
//
//   bench_digest [--megabytes M] [--rounds N]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/extract.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds for one digest of `bytes`; the digest is kept in `sink` so the
// call is not optimised away.
template <typename Digest>
double time_once(const std::string& bytes, Digest digest, unsigned& sink) {
  const auto start = Clock::now();
  sink += digest(bytes);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 64;
  int rounds = 11;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--megabytes") megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (sodium_init() < 0 || megabytes == 0 || rounds < 1) return 2;

  std::string bytes(megabytes << 20, '\0');
  randombytes_buf(bytes.data(), bytes.size());

  auto libcrypto = [](const std::string& b) {
    return static_cast<unsigned>(runtime::sha256_hex(b)[0]);
  };
  auto portable = [](const std::string& b) {
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(b.data()), b.size());
    return static_cast<unsigned>(out[0]);
  };

  unsigned sink = 0;
  std::vector<double> ours, sodium, ratios;
  for (int round = 0; round < rounds; ++round) {
    const double a = time_once(bytes, libcrypto, sink);
    const double b = time_once(bytes, portable, sink);
    ours.push_back(a);
    sodium.push_back(b);
    ratios.push_back(a / b);
  }
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  std::printf("buffer %zu MiB, %d alternating rounds\n", megabytes, rounds);
  std::printf("libcrypto (installer, updater): %7.0f MB/s\n", mb / median(ours));
  std::printf("libsodium:                      %7.0f MB/s\n", mb / median(sodium));
  std::printf("time ratio libcrypto/libsodium: median %.3f, min %.3f, max %.3f\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return sink == 0xffffffffu ? 1 : 0;
}
