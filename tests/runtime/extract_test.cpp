// Extraction under the path and link rules: an attack table (one archive per
// row, each with its exact error and nothing written outside the staging
// folder), the entries that must be accepted, and the tar dialects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "doubles/temp_folder.h"
#include "fixtures.h"
#include "runtime/extract.h"

namespace {

namespace fs = std::filesystem;
using runtime_test::json;
using runtime_test::TarWriter;

// A runtime folder with a staging folder and, beside it, an "outside" folder
// holding one file that no archive may reach.
struct Sandbox {
  test_doubles::TempFolder temp;
  fs::path root, staging, outside;
  Sandbox() {
    root = fs::canonical(temp.path()) / "runtime";
    staging = root / "id.partial";
    outside = root / "outside";
    fs::create_directories(staging);
    fs::create_directories(outside);
    runtime_test::write_text(outside / "keep", "keep");
  }
  std::vector<std::string> outside_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(temp.path())) {
      std::string rel = e.path().lexically_relative(temp.path()).string();
      if (rel.rfind("runtime/id.partial", 0) != 0) names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  runtime::RuntimeError extract_error(const std::string& archive) {
    bool over_limit = true;
    auto result = runtime::extract_archive(archive, staging, {}, &over_limit);
    EXPECT_FALSE(result.ok());
    EXPECT_FALSE(over_limit);  // only the unpack limits say so
    return result.ok() ? runtime::RuntimeError{} : result.error();
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Extraction, AttackTable) {
  auto X = [](std::string text) { return runtime::RuntimeError::extraction(std::move(text)); };
  struct Row {
    const char* name;
    std::function<TarWriter()> archive;
    runtime::RuntimeError expected;
  };
  auto one = [](std::function<void(TarWriter&)> build) {
    return [build] {
      TarWriter w;
      build(w);
      return w;
    };
  };
  const std::vector<Row> rows = {
      {"absolute path", one([](TarWriter& w) { w.file("/etc/x", "x"); }), X("path /etc/x")},
      {"leading dot", one([](TarWriter& w) { w.file("./bin/python3", "x"); }),
       X("path ./bin/python3")},
      {"dot-dot inside", one([](TarWriter& w) { w.file("a/../b", "x"); }), X("path a/../b")},
      {"dot-dot out", one([](TarWriter& w) { w.file("../outside/x", "x"); }),
       X("path ../outside/x")},
      {"empty path", one([](TarWriter& w) { w.file("", "x"); }), X("path ")},
      {"only a slash", one([](TarWriter& w) { w.dir("/"); }), X("path /")},
      {"dot folder", one([](TarWriter& w) { w.dir("./"); }), X("path ./")},
      {"pax path climbing out", one([](TarWriter& w) {
         w.pax({{"path", "../outside/pax"}}).file("harmless", "x");
       }),
       X("path ../outside/pax")},
      {"GNU long name climbing out",
       one([](TarWriter& w) { w.gnu_long('L', "../outside/gnu").file("harmless", "x"); }),
       X("path ../outside/gnu")},
      {"pax path with a NUL", one([](TarWriter& w) {
         w.pax({{"path", std::string("a\0b", 3)}}).file("harmless", "x");
       }),
       X("path " + std::string("a\0b", 3))},
      {"link text climbing out", one([](TarWriter& w) { w.symlink("a", "../outside"); }),
       X("link a")},
      {"absolute link text", one([](TarWriter& w) { w.symlink("a", "/tmp"); }), X("link a")},
      {"link climbing from a folder",
       one([](TarWriter& w) { w.dir("sub/").symlink("sub/l", "../../x"); }), X("link sub/l")},
      {"pax link path climbing out", one([](TarWriter& w) {
         w.pax({{"linkpath", "../../etc"}}).symlink("l", "harmless");
       }),
       X("link l")},
      {"escape through an earlier link",
       // a/b/l leads to the root; the text a/b/l/.. looks two levels deep
       // but leads above the root.
       one([](TarWriter& w) { w.dir("a/b/").symlink("a/b/l", "../..").symlink("m", "a/b/l/.."); }),
       X("link m")},
      // A failed walk names the folder it walked: the parent for a file or
      // link, the whole path for a folder.
      {"file through a dangling link",
       one([](TarWriter& w) { w.symlink("d", "sub/missing").file("d/x", "x"); }), X("path d")},
      {"file through a link that came to lead outside",
       // p was checked while q did not exist; q -> "." then makes q/.. the
       // folder above the root.
       one([](TarWriter& w) { w.symlink("p", "q/..").symlink("q", ".").file("p/x", "x"); }),
       X("path p")},
      {"file through a link to a file",
       one([](TarWriter& w) { w.file("f", "x").symlink("l", "f").file("l/x", "x"); }), X("path l")},
      {"folder through a link to a file",
       one([](TarWriter& w) { w.file("f", "x").symlink("l", "f").dir("l/d/"); }), X("path l/d/")},
      {"file over a link",
       one([](TarWriter& w) { w.dir("sub/").symlink("l", "sub").file("l", "x"); }), X("path l")},
      {"file below a file", one([](TarWriter& w) { w.file("f", "x").file("f/x", "x"); }),
       X("path f")},
      {"file deep below a file", one([](TarWriter& w) { w.file("f", "x").file("f/y/z", "x"); }),
       X("path f/y")},
      {"folder below a file", one([](TarWriter& w) { w.file("f", "x").dir("f/d/"); }),
       X("path f/d/")},
      {"the same file twice", one([](TarWriter& w) { w.file("a", "1").file("a", "2"); }),
       X("path a")},
      {"a file over a folder", one([](TarWriter& w) { w.dir("a/").file("a", "2"); }), X("path a")},
      {"a link over a file", one([](TarWriter& w) { w.file("a", "1").symlink("a", "b"); }),
       X("path a")},
      {"symbolic link without text", one([](TarWriter& w) { w.symlink("l", ""); }),
       X("symlink without target")},
      {"hard link", one([](TarWriter& w) { w.file("a", "1").entry("h", '1', "a"); }),
       X("entry type h")},
      // The target is looked at before the type.
      {"hard link over an existing file",
       one([](TarWriter& w) { w.file("a", "1").entry("a", '1', "a"); }), X("path a")},
      {"link text with a NUL", one([](TarWriter& w) {
         w.pax({{"linkpath", std::string("a\0b", 3)}}).symlink("l", "x");
       }),
       runtime::RuntimeError::io("invalid input parameter")},
      {"character device", one([](TarWriter& w) { w.entry("tty", '3'); }), X("entry type tty")},
      {"block device", one([](TarWriter& w) { w.entry("sda", '4'); }), X("entry type sda")},
      {"FIFO", one([](TarWriter& w) { w.entry("pipe", '6'); }), X("entry type pipe")},
      {"contiguous file", one([](TarWriter& w) { w.entry("c", '7'); }), X("entry type c")},
      {"sparse file", one([](TarWriter& w) { w.entry("s", 'S'); }), X("entry type s")},
      {"global extended header", one([](TarWriter& w) { w.entry("pax_global_header", 'g'); }),
       X("entry type pax_global_header")},
      {"vendor type", one([](TarWriter& w) { w.entry("v", 'V'); }), X("entry type v")},
      {"broken header checksum", one([](TarWriter& w) {
         auto h = TarWriter::header("a", '0', "x");
         h.break_checksum = true;
         w.add(h);
       }),
       X("tar: header checksum mismatch")},
      {"malformed pax record", one([](TarWriter& w) {
         w.add(TarWriter::header("PaxHeader", 'x', "99 path=a\n")).file("b", "x");
       }),
       X("tar: malformed pax extended header")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    const auto before = box.outside_listing();
    EXPECT_EQ(box.extract_error(row.archive().tgz()), row.expected);
    EXPECT_EQ(box.outside_listing(), before);
    EXPECT_EQ(runtime_test::read_text(box.outside / "keep"), "keep");
  }
}

TEST(Extraction, ReaderFailuresAreExtractionErrors) {
  Sandbox box;
  std::string truncated = TarWriter().file("a", std::string(5000, 'x')).tar();
  truncated.resize(2048);
  EXPECT_EQ(box.extract_error(runtime_test::gzip(truncated)),
            runtime::RuntimeError::extraction("tar: unexpected end of archive"));

  Sandbox box2;
  auto not_gzip = box2.extract_error(TarWriter().file("a", "x").tar());
  EXPECT_EQ(not_gzip.kind, runtime::RuntimeErrorKind::Extraction);
  EXPECT_EQ(not_gzip.text.rfind("gzip: ", 0), 0u) << not_gzip.text;

  Sandbox box3;
  std::string cut = TarWriter().file("a", "x").file("b", "y").tgz();
  cut.resize(cut.size() / 2);
  auto cut_error = box3.extract_error(cut);
  EXPECT_EQ(cut_error.kind, runtime::RuntimeErrorKind::Extraction);
}

TEST(Extraction, PlacesEntriesThroughLinksThatStayInside) {
  Sandbox box;
  std::string long_name = std::string(120, 'n') + "/" + std::string(90, 'f');
  auto archive = TarWriter()
                     .dir("sub/")
                     .symlink("a", "sub")
                     .file("a/b", "through the link")
                     .symlink("c", "sub/../x")  // stays inside: accepted
                     .symlink("up", "sub/..")
                     .file("up/top", "via up")
                     .file("exec", "x", "0004777")
                     .file("private", "x", "0000600")
                     .file("odd-mode", "x", "zzzzzzz")
                     .pax({{"path", long_name}})
                     .file("short", "long")
                     .gnu_long('L', "gnu/" + std::string(150, 'g'))
                     .file("short2", "gnu")
                     .add([] {
                       auto h = TarWriter::header("name", '0', "prefixed");
                       h.prefix = "pre/fix";
                       return h;
                     }())
                     .dir("deep/er/")
                     .file("deep/er/a/./b", "dotted inside")
                     .add(TarWriter::header("shut/", '5', "", "", "0000700"))
                     .dir("shut/")  // a folder listed twice
                     .symlink("l", "sub")
                     .dir("l/via-link/")  // a folder entry through a link inside
                     .tgz();
  auto result = runtime::extract_archive(archive, box.staging);
  ASSERT_TRUE(result.ok()) << runtime::describe(result.error());
  EXPECT_EQ(runtime_test::read_text(box.staging / "sub/b"), "through the link");
  EXPECT_EQ(fs::read_symlink(box.staging / "c"), "sub/../x");
  EXPECT_EQ(runtime_test::read_text(box.staging / "top"), "via up");
  EXPECT_EQ(mode_of(box.staging / "exec"), 0755u);
  EXPECT_EQ(mode_of(box.staging / "private"), 0600u);
  EXPECT_EQ(mode_of(box.staging / "odd-mode"), 0644u);
  EXPECT_EQ(runtime_test::read_text(box.staging / long_name), "long");
  EXPECT_EQ(runtime_test::read_text(box.staging / ("gnu/" + std::string(150, 'g'))), "gnu");
  EXPECT_EQ(runtime_test::read_text(box.staging / "pre/fix/name"), "prefixed");
  EXPECT_EQ(runtime_test::read_text(box.staging / "deep/er/a/b"), "dotted inside");
  EXPECT_TRUE(fs::is_directory(box.staging / "deep/er/a"));
  // A folder's own mode is never applied: 0777 less the creation mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(box.staging / "shut"), 0777u & ~mask);
  EXPECT_TRUE(fs::is_directory(box.staging / "sub/via-link"));
  EXPECT_TRUE(runtime::verify_links(box.staging, box.staging).ok());
}

// A file ends with its masked header mode whatever the creation mask, both
// where the mask keeps every bit and where it would strip some; folders get
// 0777 less the mask. Folder entries deeper than the last walk continue it.
TEST(Extraction, FileModesDoNotDependOnTheCreationMask) {
  for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    Sandbox box;
    auto archive = TarWriter()
                       .dir("a/")
                       .file("a/exec", "x", "0004777")
                       .file("a/plain", "x", "0000644")
                       .dir("a/b/")
                       .dir("a/b/c/")
                       .file("a/b/c/private", "x", "0000600")
                       .file("a/b/odd", "x", "zzzzzzz")
                       .tgz();
    const mode_t before = ::umask(mask);
    auto result = runtime::extract_archive(archive, box.staging);
    ::umask(before);
    ASSERT_TRUE(result.ok()) << runtime::describe(result.error());
    EXPECT_EQ(mode_of(box.staging / "a/exec"), 0755u);
    EXPECT_EQ(mode_of(box.staging / "a/plain"), 0644u);
    EXPECT_EQ(mode_of(box.staging / "a/b/c/private"), 0600u);
    EXPECT_EQ(mode_of(box.staging / "a/b/odd"), 0644u);
    EXPECT_EQ(runtime_test::read_text(box.staging / "a/b/c/private"), "x");
    EXPECT_EQ(mode_of(box.staging / "a/b/c"), 0777u & ~mask);
  }
}

// Entries count whatever their type, bytes count file contents, and the room
// on disk is the contents plus a block an entry. A limit is inclusive; the
// entry that would pass it is refused before anything of it is written,
// while the entries before it stay.
TEST(Extraction, UnpackLimitsRefuseTheEntryThatPassesThem) {
  const std::string archive = TarWriter()
                                  .dir("bin")
                                  .file("bin/a", std::string(1000, 'a'))
                                  .symlink("bin/b", "a")
                                  .file("c", std::string(24, 'c'))
                                  .tgz();
  const std::uint64_t all_room = 1024 + 4 * 4096;
  struct Case {
    runtime::UnpackLimits limits;
    std::string expected;  // "" for success
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {{4, 1024, all_room}, "", {"bin", "bin/a", "bin/b", "c"}},
      {{4, 1024, std::nullopt}, "", {"bin", "bin/a", "bin/b", "c"}},
      {{3, 1024, {}}, "Extraction: too many entries", {"bin", "bin/a", "bin/b"}},
      {{4, 1023, {}}, "Extraction: unpacked size too large", {"bin", "bin/a", "bin/b"}},
      {{4, 0, {}}, "Extraction: unpacked size too large", {"bin"}},
      {{4, 1024, all_room - 1}, "Io: not enough free space", {"bin", "bin/a", "bin/b"}},
      {{4, 1024, 4095}, "Io: not enough free space", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected + " after " + std::to_string(c.written.size()));
    Sandbox box;
    bool over_limit = false;
    auto extracted = runtime::extract_archive(archive, box.staging, {c.limits}, &over_limit);
    if (c.expected.empty()) {
      EXPECT_TRUE(extracted.ok()) << runtime::describe(extracted.error());
    } else {
      ASSERT_FALSE(extracted.ok());
      EXPECT_EQ(runtime::describe(extracted.error()), c.expected);
    }
    EXPECT_EQ(over_limit, !c.expected.empty());
    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(box.staging))
      written.push_back(e.path().lexically_relative(box.staging));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
  }
}

// Walks share the folders of the walk before: entries that return to an
// ancestor, a sibling, a folder far deeper than any real archive nests, and a
// path through a link, each land where their path says.
TEST(Extraction, WalksThatShareFoldersLandWhereTheirPathSays) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep.append("d").append(std::to_string(i)).append("/");
  const std::string deep66 = deep.substr(0, deep.find("d66/"));
  const std::vector<std::string> files = {
      "a/b/c/one",    "a/two",     "a/b/three", deep + "deepest", deep66 + "x",     "a/b/c/d/four",
      deep + "again", "a/b2/five", "l/six",     "a/b/c/seven",    deep66 + "d66/y", "top",
  };
  TarWriter w;
  w.dir("a/b/").symlink("l", "a/b");
  for (const auto& f : files) {
    if (f.size() < 100) {
      w.file(f, f);
    } else {
      w.pax({{"path", f}}).file("long", f);
    }
  }
  Sandbox box;
  auto result = runtime::extract_archive(w.tgz(), box.staging);
  ASSERT_TRUE(result.ok()) << runtime::describe(result.error());
  for (const auto& f : files) {
    const std::string placed = f.rfind("l/", 0) == 0 ? "a/b/" + f.substr(2) : f;
    EXPECT_EQ(runtime_test::read_text(box.staging / placed), f) << placed;
  }
  EXPECT_TRUE(fs::is_symlink(box.staging / "l"));
  EXPECT_FALSE(fs::exists(box.staging / "six"));
}

// Content arrives whole and in archive order however the decoding and the
// writing interleave: files around the size at which content is handed over
// in parts, more small entries and long paths than are ever held at once, and
// last entries placed through a link made early on.
TEST(Extraction, LargeFilesAndLongArchivesArriveWhole) {
  auto bytes = [](std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return out;
  };
  // Sizes around the part lengths a reader might choose, then a spread that
  // lands pieces at every offset of any fixed-size buffer they pass through.
  const std::size_t kib = 1 << 10, mib = 1 << 20;
  std::vector<std::size_t> sizes = {0,       1,   256 * kib - 1, 256 * kib,      512 * kib + 1,
                                    mib - 1, mib, mib + 1,       2 * mib + 12345};
  for (std::size_t i = 1; i <= 24; ++i) sizes.push_back(i * 54321 % (mib + 3 * kib));
  TarWriter w;
  w.dir("big/").symlink("via", "big");
  for (std::size_t i = 0; i < sizes.size(); ++i)
    w.file("big/f" + std::to_string(i), bytes(sizes[i], static_cast<unsigned>(i)));
  for (int i = 0; i < 3000; ++i)
    w.file("small/d" + std::to_string(i % 40) + "/s" + std::to_string(i), std::to_string(i));
  // Long paths, more of them than the texts held at once.
  const std::string long_folder = std::string(250, 'p') + "/" + std::string(250, 'q') + "/";
  for (int i = 0; i < 300; ++i) {
    w.pax({{"path", long_folder + std::string(200, 'r') + std::to_string(i)}}).file("x", "long");
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) w.file("via/g" + std::to_string(i), "late");
  Sandbox box;
  auto result = runtime::extract_archive(w.tgz(), box.staging);
  ASSERT_TRUE(result.ok()) << runtime::describe(result.error());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(runtime_test::read_text(box.staging / "big" / ("f" + std::to_string(i))) ==
                bytes(sizes[i], static_cast<unsigned>(i)));
    EXPECT_EQ(runtime_test::read_text(box.staging / "big" / ("g" + std::to_string(i))), "late");
  }
  EXPECT_EQ(runtime_test::read_text(box.staging / long_folder / (std::string(200, 'r') + "299")),
            "long");
  for (int i = 0; i < 3000; i += 499) {
    EXPECT_EQ(runtime_test::read_text(box.staging / "small" / ("d" + std::to_string(i % 40)) /
                                      ("s" + std::to_string(i))),
              std::to_string(i));
  }
}

// An archive that ends inside a file's content: the reader's error, once the
// entries before it are written, and after the target's own check, so a
// second entry at a path already taken is still refused as such.
TEST(Extraction, ContentCutShort) {
  const std::string big(3 * (1 << 20), 'b');
  struct Case {
    const char* name;
    std::string tar;
    std::size_t keep;  // bytes of the tar kept
    std::string expected;
    const char* written;  // a file that must be complete
  };
  const std::string small_tar =
      TarWriter().file("a", "first").file("b", std::string(5000, 'x')).tar();
  const std::string big_tar = TarWriter().file("a", "first").file("big", big).tar();
  const std::string twice_tar =
      TarWriter().file("a", "first").file("a", std::string(5000, 'x')).tar();
  const Case cases[] = {
      {"inside a small file", small_tar, 1024 + 2048, "Extraction: tar: unexpected end of archive",
       "a"},
      {"inside a later part of a large file", big_tar, 1024 + (1 << 20) + 4096,
       "Extraction: tar: unexpected end of archive", "a"},
      {"inside a file whose path is taken", twice_tar, 1024 + 2048, "Extraction: path a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto result =
        runtime::extract_archive(runtime_test::gzip(c.tar.substr(0, c.keep)), box.staging);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(runtime::describe(result.error()), c.expected);
    EXPECT_EQ(runtime_test::read_text(box.staging / c.written), "first");
  }
}

TEST(Extraction, ReadsOnlyTheFirstGzipMember) {
  Sandbox box;
  // The first member ends between entries without an end marker; a second
  // member carries an entry that must never be read.
  std::string archive =
      TarWriter().file("a", "first").tgz(false) + TarWriter().file("second", "never").tgz();
  ASSERT_TRUE(runtime::extract_archive(archive, box.staging).ok());
  EXPECT_EQ(runtime_test::read_text(box.staging / "a"), "first");
  EXPECT_FALSE(fs::exists(box.staging / "second"));
}

// Archives written by an ordinary tar implementation in each dialect give
// the same tree.
TEST(Extraction, ReadsThePaxGnuAndUstarDialects) {
  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
  json spec = {{"entries",
                {{{"name", "bin/"}, {"type", "dir"}},
                 {{"name", "bin/python3"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}},
                 {{"name", "bin/python"}, {"type", "symlink"}, {"link", "python3"}},
                 {{"name", deep + "/file.py"}, {"data", "print(1)\n"}},
                 {{"name", "lib/caf\xc3\xa9.txt"}, {"data", "utf-8 name"}}}}};
  for (const char* format : {"pax", "gnu", "ustar"}) {
    SCOPED_TRACE(format);
    Sandbox box;
    auto made = runtime_test::run_generator(
        {"tar", "--out", (box.temp / "a.tgz").string(), "--format", format}, spec.dump());
    auto result =
        runtime::extract_archive(runtime_test::read_text(box.temp / "a.tgz"), box.staging);
    ASSERT_TRUE(result.ok()) << runtime::describe(result.error());
    EXPECT_EQ(runtime_test::read_text(box.staging / "bin/python3"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(box.staging / "bin/python3"), 0755u);
    EXPECT_EQ(fs::read_symlink(box.staging / "bin/python"), "python3");
    EXPECT_EQ(runtime_test::read_text(box.staging / (deep + "/file.py")), "print(1)\n");
    EXPECT_EQ(runtime_test::read_text(box.staging / "lib/caf\xc3\xa9.txt"), "utf-8 name");
  }
}

TEST(VerifyLinks, RefusesALinkThatLeavesAfterTheFact) {
  Sandbox box;
  fs::create_directories(box.staging / "sub/deeper");
  fs::create_symlink("../../../outside", box.staging / "sub/deeper/l");
  EXPECT_EQ(runtime::verify_links(box.staging, box.staging).error(),
            runtime::RuntimeError::extraction("link sub/deeper/l"));
  fs::remove(box.staging / "sub/deeper/l");
  fs::create_symlink("..", box.staging / "sub/deeper/l");
  EXPECT_TRUE(runtime::verify_links(box.staging, box.staging).ok());
}

TEST(VerifyLinks, LinkTargetResolvesExistingPrefixes) {
  Sandbox box;
  fs::create_directories(box.staging / "a/b");
  fs::create_symlink("../..", box.staging / "a/b/l");
  const fs::path s = box.staging;
  // More ".." than the staging folder is deep, wherever the temporary folder is.
  std::string above_root = "..";
  for ([[maybe_unused]] const auto& part : s) above_root += "/..";
  struct Case {
    std::string text;
    fs::path expected;
  };
  const Case cases[] = {
      {"x", s / "x"},
      {"a/b", s / "a/b"},
      {"a/b/l", s},  // resolved through the link
      {"a/b/l/..", s.parent_path()},
      {"./a//b/", s / "a/b"},
      {"/a", s / "a"},  // a root is skipped here; the depth walk refuses it
      {above_root, fs::path("/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtime::link_target(s, c.text), c.expected);
  }
  EXPECT_TRUE(runtime::within(s / "a", s));
  EXPECT_TRUE(runtime::within(s, s));
  EXPECT_FALSE(
      runtime::within(fs::path(s.string() + "-sibling"), s));  // a text prefix is not containment
  EXPECT_FALSE(runtime::within(s.parent_path(), s));
}

TEST(RemoveTree, NeverFollowsALink) {
  Sandbox box;
  fs::create_directories(box.staging / "a/b");
  runtime_test::write_text(box.staging / "a/b/f", "x");
  fs::create_symlink(box.outside, box.staging / "a/to-outside");
  fs::create_symlink(box.outside, box.root / "linked-runtime");
  ASSERT_TRUE(runtime::remove_tree(box.staging).ok());
  EXPECT_FALSE(fs::exists(box.staging));
  ASSERT_TRUE(runtime::remove_tree(box.root / "linked-runtime").ok());
  EXPECT_FALSE(fs::is_symlink(box.root / "linked-runtime"));
  EXPECT_EQ(runtime_test::read_text(box.outside / "keep"), "keep");
  EXPECT_TRUE(runtime::remove_tree(box.root / "missing").ok());
}

TEST(CheckArchive, LengthThenDigestInEitherLetterCase) {
  std::string archive = "some archive bytes";
  runtime::RuntimeManifest m;
  m.archive_size = archive.size();
  m.archive_sha256 = runtime::sha256_hex(archive);
  ASSERT_EQ(m.archive_sha256.size(), 64u);
  EXPECT_TRUE(runtime::check_archive(archive, m).ok());
  std::string upper = m.archive_sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m.archive_sha256 = upper;
  EXPECT_TRUE(runtime::check_archive(archive, m).ok());
  EXPECT_EQ(runtime::check_archive(archive.substr(1), m).error(),
            runtime::RuntimeError::archive_mismatch());
  std::string other = archive;
  other[0] = 'S';
  EXPECT_EQ(runtime::check_archive(other, m).error(), runtime::RuntimeError::archive_mismatch());
}

TEST(Sha256Hex, KnownAnswers) {
  // A few MiB, not a multiple of any block or buffer size, with a byte
  // pattern that repeats only every 256 bytes.
  std::string large(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 31 + 7) & 0xff);
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"3 MiB + 17", large, "27f3f0120d4a72b66e7b58152c631644bd689231ebd4487469b59226f1be13af"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::sha256_hex(c.input), c.digest) << c.name;
}

}  // namespace
