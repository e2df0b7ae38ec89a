// The self-update benchmark: one check and download-and-install of a signed
// release from the local service, as a process of its own, against a plain
// download (curl) + `minisign -V` + `tar -xzf` of the same archive from the
// same service. Rounds alternate A and B; the report gives each side's
// median wall time, the median of the paired ratios A/B, and the updater's
// peak memory against the archive's size plus 64 MiB: the peak resident set
// (which counts the archive's file pages while they are mapped for
// unpacking) and the peak of its anonymous part (heap and stacks), sampled
// every millisecond.
//
//   bench_self_update [--rounds N] [--megabytes M]
//
// Build it in a Release tree (-DCMAKE_BUILD_TYPE=Release). Needs minisign,
// curl and tar on PATH.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_constants.h"
#include "doubles/dev_service.h"
#include "doubles/temp_folder.h"
#include "support/http.h"
#include "updater/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Creates any missing parent folders, then replaces the file's contents.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Wraps text in single quotes for /bin/sh and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Any nonzero status from std::system, including a failing step of an && chain, ends the benchmark
// with status 1 after naming the command.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Standard padded Base64. Each full three bytes give four characters. A tail of one byte gives two
// characters and "==", and a tail of two bytes gives three characters and "=", so 4 bytes encode
// to 8 characters.
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A bundle folder of about `megabytes` MiB: a quarter random bytes (as
// compressed images and fonts are), the rest varied text (as code is).
void make_bundle(const fs::path& folder, int megabytes) {
  // The fixed seed makes every run build the same bundle, so the archive's size and
  // compressibility repeat.
  std::mt19937_64 random(42);
  const std::size_t total = static_cast<std::size_t>(megabytes) << 20;
  std::size_t written = 0;
  // Files are 256 KiB each, every fourth one random, sixteen per part folder; 48 MiB gives 192
  // files in part0 to part11. A text file may overshoot 256 KiB by part of a line, so written
  // counts actual sizes, and the loop stops at the first file that reaches the total.
  for (int i = 0; written < total; ++i) {
    std::string bytes;
    const std::size_t size = 256u << 10;
    bytes.reserve(size);
    if (i % 4 == 0) {
      while (bytes.size() < size) bytes += static_cast<char>(random() & 0xff);
    } else {
      while (bytes.size() < size)
        bytes += "line " + std::to_string(random() % 100000) + " of the bundle\n";
    }
    write_file(folder / ("part" + std::to_string(i / 16)) / ("file" + std::to_string(i)), bytes);
    written += bytes.size();
  }
  // The release's executable reports 0.7.2, matching the release manifest and the feed; the
  // installed bundle's script written in main reports 0.7.1.
  write_file(folder / "corvane-desktop-companion", "#!/bin/sh\necho 0.7.2\n");
  fs::permissions(folder / "corvane-desktop-companion", fs::perms(0755));
  write_file(folder / std::string(updater::kInstallProgram), "#!/bin/sh\nexit 1\n");
  fs::permissions(folder / std::string(updater::kInstallProgram), fs::perms(0755));
  write_file(folder / std::string(updater::kReleaseManifest),
             "{\"version\": \"0.7.2\", \"platform\": \"" +
                 std::string(build_constants::kRuntimePlatform) + "\"}\n");
}

// The process's anonymous resident memory now, in KiB (RssAnon).
long anonymous_kib() {
  // Scans for the RssAnon line. The offset 8 skips the label, and atol skips the spaces and stops
  // at " kB". Returns 0 when the line is absent.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return 0;
}

// Takes the upper middle value for an even count; values must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One update as its own process: prints "<seconds> <peak KiB> <anonymous peak KiB>".
int child(int argc, char** argv) {
  // Expects the program, --child, feed, key file, CA file, bundle and one ignored argument; the
  // parent passes "x" as that last one.
  if (argc != 7) return 2;
  const std::string feed = argv[2], key_file = argv[3], ca_file = argv[4], bundle = argv[5];
  (void)argv[6];
  support::HttpOptions options;
  options.extra_ca_pem = read_file(ca_file);
  auto client = support::HttpClient::build(options);
  if (!client) return 3;
  updater::Config config;
  config.settings.endpoints = {feed};
  config.settings.public_key = read_file(key_file);
  // 0.7.1 is the version the installed bundle's script reports, and it differs from the feed's
  // 0.7.2.
  config.running_version = "0.7.1";
  config.bundle = fs::path(bundle);
  config.install.executable_name = "corvane-desktop-companion";
  updater::Updater self(std::move(config), *client);
  // A sampler thread polls RssAnon every millisecond while the update runs and keeps the largest
  // value. The peak resident set comes from getrusage afterwards instead.
  std::atomic<bool> sampling{true};
  std::atomic<long> anonymous_peak{anonymous_kib()};
  std::thread sampler([&] {
    while (sampling) {
      anonymous_peak = std::max(anonymous_peak.load(), anonymous_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The clock covers the check plus download and install. Both a check error and a null result (no
  // update) exit with 4; an install error exits with 5.
  auto start = Clock::now();
  auto found = self.check();
  if (!found || found->is_null()) {
    std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().c_str());
    return 4;
  }
  // The release id comes from the check's rid field; progress reports are ignored.
  auto done = self.download_and_install(found->at("rid").get<std::int64_t>(),
                                        [](const support::OrderedJson&) {});
  if (!done) {
    std::fprintf(stderr, "install: %s\n", done.error().c_str());
    return 5;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The one line the parent reads back from child.out.
  std::printf("%.6f %ld %ld\n", seconds, usage.ru_maxrss, anonymous_peak.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The same program serves as the child process when started with --child.
  if (argc > 1 && std::string(argv[1]) == "--child") return child(argc, argv);
  int rounds = 7;
  int megabytes = 48;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--megabytes") megabytes = std::atoi(argv[i + 1]);
  }
  test_doubles::TempFolder work;
  test_doubles::DevService service(test_doubles::DevServiceOptions{"/agent-api", "", {"echo"}});

  make_bundle(work / "src" / "orlend", megabytes);
  const fs::path archive = work / "release.tar.gz";
  // The archive holds the top-level folder orlend, the same bundle name the installed copy uses
  // below.
  run("tar -C " + quote((work / "src").string()) + " -czf " + quote(archive.string()) + " orlend");
  // -W makes a key pair whose secret key has no password, so signing needs no input.
  run("minisign -G -W -p " + quote((work / "key.pub").string()) + " -s " +
      quote((work / "key.sec").string()) + " >/dev/null");
  run("minisign -S -q -s " + quote((work / "key.sec").string()) + " -m " + quote(archive.string()) +
      " -x " + quote((work / "release.sig").string()));
  // The updater gets the public key file as Base64 text, while minisign -V on the plain side reads
  // key.pub itself.
  write_file(work / "key.b64", base64(read_file(work / "key.pub")));
  // Both sides trust the service's certificate through this file: the child through extra_ca_pem
  // and curl through --cacert.
  write_file(work / "ca.pem", service.client().options().extra_ca_pem);
  const std::string bytes = read_file(archive);
  const std::string release_url = service.console_url("/release.tar.gz");
  const std::string feed_url = service.console_url("/latest.json");
  // The service answers with the archive, and with a feed giving its version, URL and
  // Base64-encoded signature file.
  service.add_rule({{"path", "/release.tar.gz"}, {"body_base64", base64(bytes)}});
  nlohmann::json feed = {{"version", "0.7.2"},
                         {"url", release_url},
                         {"signature", base64(read_file(work / "release.sig"))}};
  service.add_rule({{"path", "/latest.json"}, {"json", feed}});

  char self_path[4096];
  // readlink does not NUL-terminate, so the length it returns builds the string.
  ssize_t n = ::readlink("/proc/self/exe", self_path, sizeof self_path - 1);
  if (n <= 0) return 1;
  const std::string self(self_path, static_cast<std::size_t>(n));

  std::vector<double> updater_seconds, plain_seconds, ratios;
  long peak_kib = 0;
  long anonymous_peak_kib = 0;
  // Every round, including warm-up round -1 whose times are dropped, restores a bundle holding
  // only the old 0.7.1 script and empties the plain folder, so both sides start from the same
  // state.
  for (int round = -1; round < rounds; ++round) {  // round -1 warms up
    const fs::path bundle = work / "installed" / "orlend";
    fs::remove_all(work / "installed");
    fs::create_directories(bundle);
    write_file(bundle / "corvane-desktop-companion", "#!/bin/sh\necho 0.7.1\n");
    fs::remove_all(work / "plain");
    fs::create_directories(work / "plain");
    const std::string out = (work / "child.out").string();

    auto a0 = Clock::now();
    // Side A is the whole child process, timed from outside so that process start is included; its
    // own figures go to child.out.
    run(quote(self) + " --child " + quote(feed_url) + " " + quote((work / "key.b64").string()) +
        " " + quote((work / "ca.pem").string()) + " " + quote(bundle.string()) + " x > " +
        quote(out));
    double a = std::chrono::duration<double>(Clock::now() - a0).count();
    double inner = 0;
    long kib = 0;
    long anonymous = 0;
    // The child's own seconds are read here, but the report uses the outside time a.
    std::istringstream(read_file(out)) >> inner >> kib >> anonymous;

    auto b0 = Clock::now();
    // Side B chains download, signature check and unpacking with &&, so a failing step ends the
    // benchmark through run.
    run("curl -sSf --cacert " + quote((work / "ca.pem").string()) + " -o " +
        quote((work / "plain" / "release.tar.gz").string()) + " " + quote(release_url) +
        " && minisign -Vq -p " + quote((work / "key.pub").string()) + " -x " +
        quote((work / "release.sig").string()) + " -m " +
        quote((work / "plain" / "release.tar.gz").string()) + " && tar -xzf " +
        quote((work / "plain" / "release.tar.gz").string()) + " -C " +
        quote((work / "plain").string()));
    double b = std::chrono::duration<double>(Clock::now() - b0).count();
    if (round < 0) continue;
    updater_seconds.push_back(a);
    plain_seconds.push_back(b);
    ratios.push_back(a / b);
    // Memory figures are the maximum over the rounds, not a median.
    peak_kib = std::max(peak_kib, kib);
    anonymous_peak_kib = std::max(anonymous_peak_kib, anonymous);
  }
  // Sizes are in MiB of 2^20 bytes, the unit of the 64 MiB allowance.
  const double archive_mib = static_cast<double>(bytes.size()) / (1 << 20);
  const double peak_mib = static_cast<double>(peak_kib) / 1024;
  std::printf("archive: %.1f MiB (bundle %d MiB), %d rounds\n", archive_mib, megabytes, rounds);
  std::printf("check + download + verify + install (own process): median %.3f s\n",
              median(updater_seconds));
  std::printf("curl + minisign -V + tar -xzf:                     median %.3f s\n",
              median(plain_seconds));
  // The median of the per-round ratios, not the ratio of the two medians.
  std::printf("paired ratio updater / plain: median %.2fx (target <= 1.3x)\n", median(ratios));
  std::printf("updater peak memory: %.1f MiB (target <= archive + 64 MiB = %.1f MiB)\n", peak_mib,
              archive_mib + 64);
  std::printf("updater peak anonymous memory: %.1f MiB\n",
              static_cast<double>(anonymous_peak_kib) / 1024);
  return 0;
}
