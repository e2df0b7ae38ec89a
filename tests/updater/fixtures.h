// Shared pieces of the updater's tests: minisign keys and signatures made
// with Debian's minisign tool (an independent implementation of the format),
// Base64, and release archives of a small bundle.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "build_constants.h"
#include "doubles/temp_folder.h"
#include "runtime/fixtures.h"
#include "updater/install.h"

namespace updater_test {

namespace fs = std::filesystem;
using runtime_test::read_text;
using runtime_test::shell_quote;
using runtime_test::TarWriter;
using runtime_test::write_text;

inline std::string base64(std::string_view bytes) {
  return runtime_test::base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t written = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &written, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not Base64");
  }
  out.resize(written);
  return out;
}

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A minisign key pair without a password, made by the minisign tool.
class SigningKey {
 public:
  SigningKey() {
    run("minisign -G -W -p " + shell_quote((folder_ / "key.pub").string()) + " -s " +
        shell_quote((folder_ / "key.sec").string()) + " >/dev/null");
  }
  // The public-key file as the configuration holds it.
  std::string public_base64() const { return base64(read_text(folder_ / "key.pub")); }

  // The signature file of `bytes`, in Base64 as a feed carries it.
  std::string sign(const std::string& bytes, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1767225600") const {
    test_doubles::TempFolder scratch;
    write_text(scratch / "file", bytes);
    run("minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " +
        shell_quote((folder_ / "key.sec").string()) + " -m " +
        shell_quote((scratch / "file").string()) + " -x " +
        shell_quote((scratch / "file.sig").string()) + " -t " + shell_quote(trusted_comment));
    return base64(read_text(scratch / "file.sig"));
  }

 private:
  test_doubles::TempFolder folder_;
};

// The executable every test bundle holds, by this name, and the install
// program beside it.
inline const std::string kExecutable = "corvane-desktop-companion";
inline const std::string kInstaller(updater::kInstallProgram);

// A release's release.json naming `version` and `platform` (this computer's
// by default).
inline std::string release_json(
    const std::string& version,
    const std::string& platform = std::string(build_constants::kRuntimePlatform)) {
  return "{\"version\": \"" + version + "\", \"platform\": \"" + platform + "\"}\n";
}

// A release archive: one top-level folder `top` with the executable (a
// script printing `version`), the install program, a data file and the
// release file `manifest` (none when nullopt).
inline std::string bundle_archive_with(const std::string& version,
                                       const std::optional<std::string>& manifest,
                                       const std::string& top = "Orlend") {
  TarWriter tar;
  tar.dir(top + "/")
      .file(top + "/" + kExecutable, "#!/bin/sh\necho " + version + "\n", "0000755")
      .file(top + "/" + kInstaller, "#!/bin/sh\nexit 1\n", "0000755")
      .dir(top + "/icons/")
      .file(top + "/icons/version.txt", version);
  if (manifest) tar.file(top + "/release.json", *manifest);
  return tar.tgz();
}

// The release of `version` for this computer.
inline std::string bundle_archive(const std::string& version, const std::string& top = "Orlend") {
  return bundle_archive_with(version, release_json(version), top);
}

// An installed bundle at `bundle` of version `version`, as `bundle_archive`
// would unpack.
inline void make_bundle(const fs::path& bundle, const std::string& version) {
  fs::create_directories(bundle / "icons");
  write_text(bundle / kExecutable, "#!/bin/sh\necho " + version + "\n");
  fs::permissions(bundle / kExecutable, fs::perms(0755));
  write_text(bundle / kInstaller, "#!/bin/sh\nexit 1\n");
  fs::permissions(bundle / kInstaller, fs::perms(0755));
  write_text(bundle / "icons" / "version.txt", version);
  write_text(bundle / "release.json", release_json(version));
}

// The version the bundle at `bundle` reports when started, or "" when it
// does not start or its files disagree.
inline std::string started_version(const fs::path& bundle) {
  test_doubles::TempFolder scratch;
  std::string command = shell_quote((bundle / kExecutable).string()) + " > " +
                        shell_quote((scratch / "out").string()) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return "";
  std::string out = read_text(scratch / "out");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (read_text(bundle / "icons" / "version.txt") != out) return "";
  return out;
}

}  // namespace updater_test
