// The URL opener and the autostart entry against a private set of XDG
// folders: a recording handler registered for a test scheme, and an
// autostart folder in a temporary directory.
#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/autostart_entry.h"
#include "platform/linux/desktop_url_opener.h"

namespace {

namespace fs = std::filesystem;

// Root of the temporary XDG tree that PrivateXdg::SetUp makes once for the whole program; every
// test reads and writes below it.
fs::path g_root;

// A missing file reads as an empty string, which wait_for_opened relies on before the handler has
// written anything.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// GIO reads the XDG variables once, so they are set before any test runs.
class PrivateXdg : public ::testing::Environment {
 public:
  // XDG_DATA_DIRS and XDG_CONFIG_DIRS point at a folder that is never created, so GIO finds no
  // system-wide handlers or defaults and recorder.desktop is the only application it knows.
  void SetUp() override {
    char pattern[] = "/tmp/corvane-xdg-XXXXXX";
    // mkdtemp replaces the six X's in the array in place and creates the folder.
    g_root = ::mkdtemp(pattern);
    ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (g_root / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (g_root / "none").c_str(), 1);
    fs::path recorder = g_root / "recorder.sh";
    // The handler script appends its first argument and a newline to "opened", so each URL handed
    // over becomes one line there.
    write_text(recorder,
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (g_root / "opened").string() + "\"\n");
    // The Exec line runs the script directly, so it must be executable.
    fs::permissions(recorder, fs::perms::owner_all);
    write_text(g_root / "data/applications/recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                   " %u\nMimeType=x-scheme-handler/corvane-test;\n");
    // mimeapps.list in XDG_CONFIG_HOME makes recorder.desktop the default handler for the
    // corvane-test scheme.
    write_text(g_root / "config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/corvane-test=recorder.desktop\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  }
};

// Registered at namespace scope so the environment is set up before any test runs; GoogleTest
// takes ownership of the object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PrivateXdg);

// The handler runs as a separate process after open returns, so this polls every 20 ms for up to 5
// s; on time-out it returns what is there so the expectation shows it.
std::string wait_for_opened(std::size_t lines) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_text(g_root / "opened");
    // For example, with lines = 1 the wait ends as soon as "url\n" has been written.
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_text(g_root / "opened");
}

TEST(DesktopUrlOpener, HandsUrlsToTheRegisteredHandler) {
  platform::DesktopUrlOpener opener;
  // The query, the percent escape and the fragment must reach the handler byte for byte, not
  // decoded.
  const std::string url = "corvane-test://open/page?x=1&y=%D0%AF#frag";
  EXPECT_TRUE(opener.open(url));
  EXPECT_EQ(wait_for_opened(1), url + "\n");
}

TEST(DesktopUrlOpener, RefusesTextThatCannotBeOpened) {
  platform::DesktopUrlOpener opener;
  // The length 18 keeps the embedded NUL, which a plain C string would cut off.
  const std::string refused[] = {
      "",
      "not a url",
      "no-handler-registered://x",
      std::string("corvane-test://a\0b", 18),
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(opener.open(text)) << text;
  }
}

class Autostart : public ::testing::Test {
 protected:
  // A separate folder per test, removed in TearDown so each test starts with no entry.
  fs::path folder = g_root / "autostart-test";
  platform::AutostartEntry entry{{folder, "app.orlend.desktop", "Orlend", "/opt/orlend/corvane"}};
  void TearDown() override { fs::remove_all(folder); }
};

TEST_F(Autostart, EnableWritesAnEntryThatStartsTheExecutableWithoutArguments) {
  ASSERT_FALSE(*entry.is_enabled());
  ASSERT_TRUE(entry.enable());
  // The file name is the identifier plus ".desktop", so "app.orlend.desktop" gives a doubled
  // suffix.
  EXPECT_EQ(entry.entry_path(), folder / "app.orlend.desktop.desktop");
  EXPECT_TRUE(*entry.is_enabled());
  // A successful enable leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(folder / "app.orlend.desktop.desktop.partial"));

  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(
      g_key_file_load_from_file(file, entry.entry_path().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  gchar* name = g_key_file_get_string(file, "Desktop Entry", "Name", nullptr);
  EXPECT_STREQ(exec, "/opt/orlend/corvane");
  EXPECT_STREQ(name, "Orlend");
  g_free(exec);
  g_free(name);
  g_key_file_free(file);

  // Enabling again (as setup does at every start) keeps it enabled.
  ASSERT_TRUE(entry.enable());
  EXPECT_TRUE(*entry.is_enabled());
}

TEST_F(Autostart, AnUnchangedEntryIsNotWrittenAgain) {
  ASSERT_TRUE(entry.enable());
  const std::string first = read_text(entry.entry_path());
  // Every write fails from here on, as on a full disk or a read-only
  // configuration folder (a folder where the entry's temporary file goes
  // stops even root): enabling again with the same entry needs no write.
  const fs::path blocker = folder / "app.orlend.desktop.desktop.partial";
  // A directory at the temporary file's path makes every attempt to create that file fail.
  fs::create_directories(blocker);
  EXPECT_TRUE(entry.enable());
  // An entry that points elsewhere must be rewritten, and that fails here.
  platform::AutostartEntry moved{{folder, "app.orlend.desktop", "Orlend", "/opt/other/corvane"}};
  EXPECT_FALSE(moved.enable());
  fs::remove(blocker);
  // The failed rewrite left the earlier entry exactly as it was.
  EXPECT_EQ(read_text(entry.entry_path()), first);
  ASSERT_TRUE(moved.enable());
  EXPECT_NE(read_text(entry.entry_path()), first);
}

TEST_F(Autostart, DisableRemovesTheEntryAndToleratesItsAbsence) {
  ASSERT_TRUE(entry.enable());
  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(fs::exists(entry.entry_path()));
  EXPECT_FALSE(*entry.is_enabled());
  EXPECT_TRUE(entry.disable());
}

TEST_F(Autostart, AnEntrySwitchedOffByTheDesktopIsNotEnabled) {
  struct Case {
    const char* body;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
      {"[Desktop Entry]\nType=Application\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nType=Application\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Link\nURL=https://example.org\n", false},
  };
  for (const auto& c : cases) {
    write_text(entry.entry_path(), c.body);
    auto enabled = entry.is_enabled();
    ASSERT_TRUE(enabled) << c.body;
    EXPECT_EQ(*enabled, c.enabled) << c.body;
  }
  write_text(entry.entry_path(), "this is not a desktop file");
  // A file that does not parse yields an error result rather than a plain false.
  EXPECT_FALSE(entry.is_enabled());
}

TEST_F(Autostart, EnableFailsWithoutAKnownExecutable) {
  platform::AutostartEntry unknown{{folder, "app.orlend.desktop", "Orlend", ""}};
  EXPECT_FALSE(unknown.enable());
  EXPECT_FALSE(fs::exists(unknown.entry_path()));
}

TEST(AutostartExec, QuotesAndEscapesPathsSoTheyParseBack) {
  const char* paths[] = {
      "/usr/bin/corvane",
      "/opt/My Apps/Orlend/corvane",
      "/opt/a$b/`c`/\"d\"/e\\f",
      "/home/user/100%/corvane",
  };
  for (const char* path : paths) {
    std::string value = platform::AutostartEntry::exec_value(path);
    std::string file = "[Desktop Entry]\nExec=" + value + "\n";
    GKeyFile* keys = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(keys, file.c_str(), file.size(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    std::string unescaped(exec);
    g_free(exec);
    g_key_file_free(keys);
    // Field codes: "%%" is a literal '%'.
    std::string literal;
    // Collapses each "%%" to one '%'; for example "100%%" becomes "100%".
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
      literal += unescaped[i];
      if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    }
    gchar** argv = nullptr;
    gint argc = 0;
    ASSERT_TRUE(g_shell_parse_argv(literal.c_str(), &argc, &argv, nullptr)) << value;
    // A single argument shows that spaces and shell characters in the path stay inside one quoted
    // word.
    ASSERT_EQ(argc, 1) << value;
    EXPECT_STREQ(argv[0], path) << value;
    g_strfreev(argv);
  }
}

}  // namespace
