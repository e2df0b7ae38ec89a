// A fresh folder under $TMPDIR (or /tmp) for one test, removed with
// everything inside when the object goes away.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace test_doubles {

class TempFolder {
 public:
  // Below $TMPDIR when it is an absolute path, else below /tmp.
  TempFolder() : TempFolder(default_parent()) {}
  explicit TempFolder(const std::filesystem::path& parent) {
    std::string pattern = (parent / "corvane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  static std::filesystem::path default_parent() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && base[0] == '/' ? base : "/tmp";
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_doubles
