// The self-update's outside bytes: the feed document, the minisign
// signature file, and the release archive. The first input byte picks the
// reader. A signature that verifies must stop verifying when one byte of the
// release changes; an install must leave nothing but the bundle behind and
// must never touch anything outside its folder.
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_common.h"
#include "updater/feed.h"
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/release_file.h"

namespace fs = std::filesystem;

namespace {

// The release the seed signatures cover and the key that made them; the
// seed generator derives the same key from the same 32 bytes.
constexpr std::string_view kRelease = "orlend release bytes\n";
constexpr unsigned char kKeyId[8] = {1, 2, 3, 4, 5, 6, 7, 8};

std::string base64(const unsigned char* bytes, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Base64 of the two-line public-key file.
const std::string& public_key_file() {
  static const std::string text = [] {
    if (sodium_init() < 0) fuzz::broken("sodium_init");
    unsigned char seed[crypto_sign_SEEDBYTES];
    for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i + 1);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    unsigned char raw[2 + 8 + 32] = {'E', 'd'};
    std::copy(std::begin(kKeyId), std::end(kKeyId), raw + 2);
    std::copy(std::begin(pk), std::end(pk), raw + 10);
    const std::string file = "untrusted comment: fuzz key\n" + base64(raw, sizeof raw) + "\n";
    return base64(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  }();
  return text;
}

void feed(std::string_view text) {
  auto parsed = updater::parse_feed(text);
  if (!parsed) return;
  fuzz::check(support::precedence(parsed->version, parsed->version) == std::strong_ordering::equal,
              "a version is not equal to itself");
  const auto keys = updater::target_keys("linux", "x86_64", "tar.gz");
  if (auto entry = updater::select_entry(*parsed, keys)) {
    fuzz::check(!entry->url.empty() && !entry->signature.empty(), "entry without url or signature");
  }
}

void signature(std::string_view file) {
  const auto text = base64(reinterpret_cast<const unsigned char*>(file.data()), file.size());
  (void)updater::parse_signature(text);
  if (!updater::verify_release(public_key_file(), text, kRelease)) return;
  std::string changed(kRelease);
  changed.back() = static_cast<char>(changed.back() ^ 1);
  fuzz::check(!updater::verify_release(public_key_file(), text, changed),
              "a signature verified two different releases");
}

struct Place {
  fs::path base;
  Place() {
    std::string pattern = (fs::temp_directory_path() / "corvane-update-fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::broken("mkdtemp");
    base = fs::canonical(pattern);
    fs::create_directory(base / "outside");
  }
};

void archive(std::string_view bytes) {
  static const Place place;
  const fs::path apps = place.base / "apps";
  const fs::path bundle = apps / "Orlend";
  fs::remove_all(apps);
  fs::create_directories(bundle);
  std::ofstream(bundle / "orlend") << "#!/bin/sh\n";
  ::chmod((bundle / "orlend").c_str(), 0755);

  updater::InstallOptions options;
  options.executable_name = "orlend";
  options.scratch_folder = place.base / "scratch";
  options.may_write = [](const fs::path&) { return true; };
  fs::create_directories(options.scratch_folder);
  auto release = updater::ReleaseFile::create(options.scratch_folder);
  if (!release) fuzz::broken("release file");
  if (!(*release)->append(bytes)) fuzz::broken("release file append");
  // Any version and platform: what the release file says is the archive's
  // to choose, and its refusals are checked like any other.
  const auto installed =
      updater::install_bundle(**release, bundle, updater::rules_for({}), options);
  (*release).reset();  // the release's folder goes with it, as after a real install
  fuzz::check(fs::is_empty(options.scratch_folder), "the release outlived its install");

  for (const auto& item : fs::directory_iterator(place.base)) {
    const auto name = item.path().filename();
    fuzz::check(name == "apps" || name == "outside" || name == "scratch",
                "install wrote beside its folder");
  }
  fuzz::check(fs::is_empty(place.base / "outside"), "install wrote outside its folder");
  std::size_t entries = 0;
  for (const auto& item : fs::directory_iterator(apps)) {
    // Beside the bundle, at most the installs' lock file, empty.
    if (item.path().filename() == ".Orlend.lock") {
      fuzz::check(item.is_regular_file() && fs::file_size(item.path()) == 0,
                  "the install lock is not an empty file");
      continue;
    }
    fuzz::check(item.path().filename() == "Orlend", "install left something beside the bundle");
    ++entries;
  }
  fuzz::check(entries == 1, "no bundle after an install");
  fuzz::check(fs::is_regular_file(bundle / "orlend"), "the bundle lost its executable");
  (void)installed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::pick(data, size, {feed, signature, archive});
}
