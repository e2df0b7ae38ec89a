// The runtime archive: the gzip + tar walk and the strict extraction. Each
// input is unpacked into a fresh folder inside a private scratch folder; the
// target then checks that nothing appeared beside that folder and that no
// link inside it leads out, and aborts if something did.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_common.h"
#include "runtime/extract.h"
#include "runtime/tar_reader.h"

namespace fs = std::filesystem;

namespace {

// <tmp>/corvane-tar-fuzz.XXXXXX/{root,outside-marker}; made once per process.
struct Scratch {
  fs::path base;
  fs::path root;
  fs::path marker;

  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "corvane-tar-fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fuzz::broken("mkdtemp");
    base = fs::canonical(pattern);
    root = base / "root";
    marker = base / "outside-marker";
    fs::create_directory(base / "outside");
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

void check_outside_untouched(const Scratch& s) {
  std::size_t names = 0;
  for (const auto& item : fs::directory_iterator(s.base)) {
    const auto name = item.path().filename();
    if (name != "root" && name != "outside") fuzz::broken("extraction wrote beside its folder");
    ++names;
  }
  if (names > 2) fuzz::broken("extraction wrote beside its folder");
  if (!fs::is_empty(s.base / "outside")) fuzz::broken("extraction wrote outside its folder");
}

void walk_only(std::string_view archive) {
  runtime::GzipSource source(archive);
  runtime::TarReader reader(source);
  // The walk itself, without extraction: every entry and its content, with a
  // bound so a hostile header can't make the target spin.
  for (int i = 0; i < 10000; ++i) {
    auto entry = reader.next();
    if (!entry || !*entry) return;
    auto content = reader.read_content([](std::string_view) { return true; });
    if (!content) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto archive = fuzz::bytes(data, size);
  walk_only(archive);

  Scratch& s = scratch();
  std::error_code error;
  (void)runtime::remove_tree(s.root);
  fs::create_directory(s.root, error);
  if (error) fuzz::broken("cannot make the extraction folder");

  auto extracted = runtime::extract_archive(archive, s.root);
  check_outside_untouched(s);
  if (extracted) {
    auto links = runtime::verify_links(s.root, s.root);
    fuzz::check(static_cast<bool>(links), "accepted archive left a link that leads out");
  }
  (void)runtime::remove_tree(s.root);
  return 0;
}
