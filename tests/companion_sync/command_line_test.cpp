/*
 * Tests how the companion sync builds and runs its child processes. It covers the argument lists
 * for sync, installer and disconnect runs, the provider filter, self-check output parsing,
 * installer text scanning, and each process spec's streams, environment and working folder. The
 * Children fixture then starts real children through a fake interpreter, with planted variables
 * and an inherited descriptor 100, to show what each kind of run hands on. That fixture changes
 * the whole process's environment, so its SetUp and TearDown must stay paired.
 */
#include "companion_sync/command_line.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "companion_sync/fake_interpreter.h"
#include "companion_sync/process_run.h"
#include "doubles/temp_folder.h"
#include "runtime/pointer.h"
#include "secure_store/records.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The display name keeps its surrounding spaces; the expected arguments below pass " My Mac "
// through unchanged.
secure_store::ManagedClient managed_client(Strings providers = {"codex"}) {
  secure_store::ManagedClient client;
  client.id = "client-a";
  client.client_token = support::SecretText(std::string(43, 'k'));
  client.display_name = " My Mac ";
  client.providers = std::move(providers);
  client.update_policy = "automatic";
  return client;
}

runtime::RuntimePointer pointer_at(const fs::path& root) {
  runtime::RuntimePointer pointer;
  pointer.runtime_id = "20260301-a";
  pointer.root = root;
  pointer.executable = root / "bin/python3";
  pointer.installer = root / "install.py";
  return pointer;
}

// With a sync script, that script runs, followed by "--scheduler companion" and the providers in
// the order given. With no script, the installer path from the pointer takes its place and
// "--scheduler" is left out.
TEST(SyncArguments, WithAndWithoutClientScript) {
  const auto pointer = pointer_at("/rt");
  const auto client = managed_client();
  const Strings common = {"--control-plane-url",  "https://api.example/agent-api",
                          "--client-id",          "client-a",
                          "--display-name",       " My Mac ",
                          "--update-policy",      "automatic",
                          "--release-trust-file", "/h/.corvane/client/release-trust.json"};

  auto with_script = companion_sync::sync_arguments(
      pointer, fs::path("/h/.corvane/client/sync_client.py"), client, {"cursor", "codex"},
      "https://api.example/agent-api", "/h/.corvane/client/release-trust.json");
  // "-E" and "-s" always come before the script path, ahead of the shared options.
  Strings expected = {"-E", "-s", "/h/.corvane/client/sync_client.py"};
  expected.insert(expected.end(), common.begin(), common.end());
  expected.insert(expected.end(),
                  {"--scheduler", "companion", "--provider", "cursor", "--provider", "codex"});
  EXPECT_EQ(with_script.executable, "/rt/bin/python3");
  EXPECT_EQ(with_script.arguments, expected);

  auto installer = companion_sync::sync_arguments(pointer, std::nullopt, client, {"codex"},
                                                  "https://api.example/agent-api",
                                                  "/h/.corvane/client/release-trust.json");
  expected = {"-E", "-s", "/rt/install.py"};
  expected.insert(expected.end(), common.begin(), common.end());
  expected.insert(expected.end(), {"--provider", "codex"});
  EXPECT_EQ(installer.arguments, expected);
}

// For disconnect, the client id follows the URL and "--disconnect" comes last, with no token and
// no providers.
TEST(DisconnectArguments, Order) {
  EXPECT_EQ(companion_sync::disconnect_arguments("/c/sync_client.py", "client-a", "https://api"),
            (Strings{"-E", "-s", "/c/sync_client.py", "--control-plane-url", "https://api",
                     "--client-id", "client-a", "--disconnect"}));
}

TEST(ProviderFilter, ByFlags) {
  const Strings input = {"cursor", "codex", "kimi", "claude", "codex", "Codex"};
  struct Case {
    bool every_app;
    bool cursor;
    Strings kept;
  };
  // The filter is case-sensitive and keeps duplicates. Without every_app, only codex and claude
  // survive ("Codex", "kimi" and even "cursor" are dropped). With every_app but not cursor, only
  // "cursor" is removed.
  const Case cases[] = {
      {true, true, input},
      {true, false, {"codex", "kimi", "claude", "codex", "Codex"}},
      {false, true, {"codex", "claude", "codex"}},
      {false, false, {"codex", "claude", "codex"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(companion_sync::providers_to_sync(input, c.every_app, c.cursor), c.kept)
        << c.every_app << c.cursor;
  }
  EXPECT_EQ(companion_sync::providers_to_sync({"cursor", "codex", "kimi"}, true, false),
            (Strings{"codex", "kimi"}));
}

TEST(Capabilities, FromSelfCheckOutput) {
  struct Case {
    const char* output;
    Strings expected;
  };
  // Capabilities are read only when the output holds one JSON object whose "capabilities" member
  // is an array of strings. Surrounding whitespace is allowed. Two documents, a non-string element
  // or any other shape gives the empty list. Repeated entries are kept.
  const Case cases[] = {
      {R"({"capabilities":["appProviders","cursorApp","appProviders"],"v":2})",
       {"appProviders", "cursorApp", "appProviders"}},
      {" \n{\"capabilities\":[]}\n\n", {}},
      {R"({"capabilities":["appProviders",7]})", {}},
      {"{\"capabilities\":[\"a\"]}\n{\"capabilities\":[\"b\"]}\n", {}},
      {R"(["appProviders"])", {}},
      {R"({"capabilities":"appProviders"})", {}},
      {R"({"other":[]})", {}},
      {"not json", {}},
      // One JSON document: a member given twice keeps its last value.
      {R"({"capabilities":["old"],"capabilities":["appProviders"]})", {"appProviders"}},
      {R"({"capabilities":["appProviders"],"capabilities":7})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(companion_sync::capabilities_from_output(c.output), c.expected) << c.output;
  }
}

TEST(InstallerText, QuotedNamesOnly) {
  test_doubles::TempFolder dir;
  struct Case {
    std::string text;
    bool every_app;
    bool cursor;
  };
  // Only quoted names count, in double or single quotes. A quoted "opencode" alone means every app
  // but not cursor, and bare words count for nothing. A quoted "cursor" followed by a 0xff byte
  // counts for neither.
  const Case cases[] = {
      {R"(PROVIDERS = ["opencode", "cursor"])", true, true},
      {R"(PROVIDERS = ['opencode', 'cursor'])", false, false},
      {"opencode cursor", false, false},
      {R"(x = "opencode")", true, false},
      {"\"cursor\" \xff", false, false},
  };
  for (const auto& c : cases) {
    sync_test::write_file(dir / "install.py", c.text);
    EXPECT_EQ(companion_sync::installer_serves_every_app(dir / "install.py"), c.every_app)
        << c.text;
    EXPECT_EQ(companion_sync::installer_serves_cursor(dir / "install.py"), c.cursor) << c.text;
  }
  // A missing installer is read as serving no app, not as an error.
  EXPECT_FALSE(companion_sync::installer_serves_every_app(dir / "missing.py"));
}

TEST(ProcessCommands, StreamsAndEnvironment) {
  const auto client = managed_client();
  auto sync_run = companion_sync::command("/rt/bin/python3", {"-E"}, "/h", client);
  auto plain = companion_sync::command_without_token("/rt/bin/python3", {"-E"}, "/h");
  auto check =
      companion_sync::self_check_command("/rt/bin/python3", "/h/.corvane/client/sync_client.py");
  // All three specs discard every stream, drop variables starting with PYTHON and drop the token
  // variable by name. Only the sync run then sets the token again.
  for (const auto* spec : {&sync_run, &plain, &check}) {
    EXPECT_EQ(spec->program, "/rt/bin/python3");
    EXPECT_EQ(spec->stdin_mode, support::StreamMode::Null);
    EXPECT_EQ(spec->stdout_mode, support::StreamMode::Null);
    EXPECT_EQ(spec->stderr_mode, support::StreamMode::Null);
    EXPECT_EQ(spec->drop_env_prefixes, Strings{"PYTHON"});
    EXPECT_EQ(spec->drop_env_names, Strings{"CORVANE_CLIENT_TOKEN"});
  }
  ASSERT_EQ(sync_run.set_env.size(), 1u);
  EXPECT_EQ(sync_run.set_env[0].name, "CORVANE_CLIENT_TOKEN");
  EXPECT_EQ(sync_run.set_env[0].value.view(), std::string(43, 'k'));
  EXPECT_TRUE(plain.set_env.empty());
  EXPECT_TRUE(check.set_env.empty());
  EXPECT_EQ(check.args, (Strings{"-E", "-s", "/h/.corvane/client/sync_client.py", "--self-check"}));
  // The self-check runs in the script's folder, while sync runs use the folder they were given.
  EXPECT_EQ(check.working_folder, "/h/.corvane/client");
  EXPECT_EQ(sync_run.working_folder, "/h");
}

// Real children: what each kind of run sees of our environment and our
// descriptors.
class Children : public ::testing::Test {
 protected:
  // The fake interpreter runs the script's text, so report.py records the child's environment,
  // whether descriptor 100 is open, and its working folder, then exits with 3.
  void SetUp() override {
    interpreter_ = sync_test::fake_interpreter(dir_ / "bin/python3");
    // Lists what the child got: its variables and whether descriptor 100 is open.
    sync_test::write_file(dir_ / "client/report.py",
                          "env > \"$REPORT\"\n"
                          "if [ -e /proc/$$/fd/100 ]; then echo LEAKED >> \"$REPORT\"; fi\n"
                          "pwd >> \"$REPORT\"\n"
                          "exit 3\n");
    ::setenv("PYTHONHOME", "/nowhere", 1);
    ::setenv("PYTHONPATH", "/nowhere", 1);
    ::setenv("PYTHO", "kept", 1);
    ::setenv("MYPYTHONPATH", "kept", 1);
    ::setenv("CORVANE_CLIENT_TOKEN", "inherited-token", 1);
    ::setenv("REPORT", (dir_ / "report.txt").c_str(), 1);
    // A descriptor of ours without close-on-exec.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Descriptor 100 is a duplicate, so it lacks close-on-exec; a child that still has it shows it
    // was not closed at spawn.
    ASSERT_EQ(::dup2(fd, 100), 100);
    ::close(fd);
  }
  // Closes descriptor 100 and removes every planted variable, since both belong to the whole test
  // process and would reach later tests.
  void TearDown() override {
    ::close(100);
    for (const char* name :
         {"PYTHONHOME", "PYTHONPATH", "PYTHO", "MYPYTHONPATH", "CORVANE_CLIENT_TOKEN", "REPORT"}) {
      ::unsetenv(name);
    }
  }

  test_doubles::TempFolder dir_;
  fs::path interpreter_;
};

TEST_F(Children, OnlyASyncRunGetsTheTokenAndNothingLeaks) {
  const auto client = managed_client();
  const Strings args = {"-E", "-s", (dir_ / "client/report.py").string()};

  auto sync_run =
      companion_sync::run_process(companion_sync::command(interpreter_, args, dir_.path(), client));
  EXPECT_TRUE(sync_run.started);
  EXPECT_EQ(sync_run.exit_status, 3);
  std::string report = sync_test::read_file(dir_ / "report.txt");
  // The token value comes from the managed client, and the inherited value is gone.
  EXPECT_NE(report.find("CORVANE_CLIENT_TOKEN=" + std::string(43, 'k') + "\n"), std::string::npos);
  EXPECT_EQ(report.find("inherited-token"), std::string::npos);
  EXPECT_EQ(report.find("PYTHONHOME"), std::string::npos);
  // The leading newline keeps MYPYTHONPATH from matching. Dropping by prefix removes only names
  // that begin with PYTHON, so MYPYTHONPATH and PYTHO (shorter than the prefix) stay.
  EXPECT_EQ(report.find("\nPYTHONPATH"), std::string::npos);
  EXPECT_NE(report.find("MYPYTHONPATH=kept"), std::string::npos);
  EXPECT_NE(report.find("\nPYTHO=kept"), std::string::npos);
  EXPECT_EQ(report.find("LEAKED"), std::string::npos);
  // The report's last line is the working folder passed to command.
  EXPECT_NE(report.find(dir_.path().string() + "\n"), std::string::npos);

  auto plain = companion_sync::run_process(
      companion_sync::command_without_token(interpreter_, args, dir_.path()));
  EXPECT_TRUE(plain.started);
  report = sync_test::read_file(dir_ / "report.txt");
  EXPECT_EQ(report.find("CORVANE_CLIENT_TOKEN"), std::string::npos);
  EXPECT_EQ(report.find("PYTHONHOME"), std::string::npos);
  EXPECT_EQ(report.find("LEAKED"), std::string::npos);

  // A missing interpreter leaves started false rather than yielding an exit status.
  auto missing = companion_sync::run_process(
      companion_sync::command_without_token(dir_ / "no-such-interpreter", args, dir_.path()));
  EXPECT_FALSE(missing.started);
}

TEST_F(Children, SelfCheckDecidesCapabilities) {
  struct Case {
    std::string script;
    Strings capabilities;
    bool passes;
  };
  // A non-zero exit gives no capabilities and fails the check. A non-string element still passes
  // but yields no capabilities. A child killed by a signal fails with nothing read.
  const Case cases[] = {
      {sync_test::self_check_script(R"(["appProviders","cursorApp"])"),
       {"appProviders", "cursorApp"},
       true},
      {sync_test::self_check_script(R"(["appProviders"])", 1), {}, false},
      {sync_test::self_check_script(R"(["appProviders",7])"), {}, true},
      // The self-check runs in the script's folder and sees no token.
      {"[ \"$(pwd)\" = \"$(dirname \"$0\")\" ] && [ -z \"$CORVANE_CLIENT_TOKEN\" ] && "
       "echo '{\"capabilities\":[\"here\"]}'\n",
       {"here"},
       true},
      {"kill -9 $$\n", {}, false},
  };
  auto pointer = pointer_at(dir_.path());
  // The pointer's executable is replaced so the capability check runs the fake interpreter.
  pointer.executable = interpreter_;
  for (const auto& c : cases) {
    sync_test::write_file(dir_ / "client/sync_client.py", c.script);
    EXPECT_EQ(companion_sync::managed_client_capabilities(pointer, dir_ / "client/sync_client.py"),
              c.capabilities)
        << c.script;
    EXPECT_EQ(companion_sync::self_check_passes(interpreter_, dir_ / "client/sync_client.py"),
              c.passes)
        << c.script;
  }
}

// Nothing is found at first, and a directory under the script's name is not accepted. A link to a
// real file is, and the link's own path is returned, not its target.
TEST(ManagedSyncScript, FileOrLinkToFile) {
  test_doubles::TempFolder home;
  const fs::path client = home / ".corvane/client";
  EXPECT_FALSE(companion_sync::managed_sync_script(home.path()));
  fs::create_directories(client / "sync_client.py");
  EXPECT_FALSE(companion_sync::managed_sync_script(home.path()));
  fs::remove(client / "sync_client.py");
  sync_test::write_file(client / "real.py", "pass\n");
  fs::create_symlink(client / "real.py", client / "sync_client.py");
  EXPECT_EQ(companion_sync::managed_sync_script(home.path()), client / "sync_client.py");
}

}  // namespace
