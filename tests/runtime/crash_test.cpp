// Crash consistency: an installer killed at any step of an install leaves a
// current runtime that is whole and passes its self-test (the old one before
// "current.json" is written, the new one after), and the next install
// completes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "doubles/temp_folder.h"
#include "fixtures.h"
#include "runtime/install.h"
#include "runtime/probe.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using runtime::InstallStep;

const char* step_name(InstallStep s) {
  switch (s) {
    case InstallStep::StagingCreated:
      return "staging created";
    case InstallStep::Extracted:
      return "extracted";
    case InstallStep::LinksVerified:
      return "links verified";
    case InstallStep::StagingProbed:
      return "staging self-tested";
    case InstallStep::FinalCleared:
      return "final folder cleared";
    case InstallStep::Renamed:
      return "renamed";
    case InstallStep::FinalProbed:
      return "final self-tested";
    case InstallStep::PreviousWritten:
      return "previous.json written";
    case InstallStep::CurrentWritten:
      return "current.json written";
    case InstallStep::PrunedOne:
      return "one folder pruned";
  }
  return "?";
}

// The interpreter of `pointer` passes the self-test.
void expect_usable(const runtime::RuntimePointer& pointer, support::ProcessRunner& processes) {
  runtime::RuntimeManifest m;
  m.executable = pointer.executable.lexically_relative(pointer.root).string();
  m.installer = pointer.installer.lexically_relative(pointer.root).string();
  auto tested = runtime::probe(pointer.root, m, processes);
  EXPECT_TRUE(tested.ok()) << runtime::describe(tested.error());
}

TEST(CrashConsistency, KilledAtEveryStepTheCurrentRuntimeStaysWhole) {
  test_doubles::TempFolder archives;
  auto old_runtime = runtime_test::generate_runtime(archives.path(), {"--id", "20260101-old"});
  auto new_runtime = runtime_test::generate_runtime(archives.path(), {"--id", "20260301-new"});
  const auto old_manifest = runtime_test::to_manifest(old_runtime.manifest);
  const auto new_manifest = runtime_test::to_manifest(new_runtime.manifest);
  support::PosixProcessRunner processes;

  // Steps before "current.json" is written leave the old runtime current.
  const std::pair<InstallStep, const char*> steps[] = {
      {InstallStep::StagingCreated, "20260101-old"}, {InstallStep::Extracted, "20260101-old"},
      {InstallStep::LinksVerified, "20260101-old"},  {InstallStep::StagingProbed, "20260101-old"},
      {InstallStep::FinalCleared, "20260101-old"},   {InstallStep::Renamed, "20260101-old"},
      {InstallStep::FinalProbed, "20260101-old"},    {InstallStep::PreviousWritten, "20260101-old"},
      {InstallStep::CurrentWritten, "20260301-new"}, {InstallStep::PrunedOne, "20260301-new"},
  };
  for (const auto& [kill_at, expected_current] : steps) {
    SCOPED_TRACE(step_name(kill_at));
    test_doubles::TempFolder home;
    const fs::path root = fs::canonical(home.path()) / ".corvane" / "runtime";
    runtime::InstallOptions options;
    options.processes = &processes;
    ASSERT_TRUE(runtime::install_verified(root, old_manifest, old_runtime.bytes, options).ok());
    // Something for the prune to remove, and a half-finished earlier
    // attempt at the new id, so that "final folder cleared" has work to do.
    fs::create_directories(root / "20251201-older/bin");
    fs::create_directories(root / "20260301-new/lib");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      runtime::InstallOptions dying = options;
      dying.after_step = [kill_at = kill_at](InstallStep s) {
        if (s == kill_at) ::kill(::getpid(), SIGKILL);
      };
      auto result = runtime::install_verified(root, new_manifest, new_runtime.bytes, dying);
      ::_exit(result.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the step was never reached";

    auto current = runtime::read_pointer(root, "current.json");
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->runtime_id, expected_current);
    expect_usable(*current, processes);

    // The next attempt finishes the job.
    auto again = runtime::install_verified(root, new_manifest, new_runtime.bytes, options);
    ASSERT_TRUE(again.ok()) << runtime::describe(again.error());
    auto finished = runtime::read_pointer(root, "current.json");
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->runtime_id, "20260301-new");
    expect_usable(*finished, processes);
    EXPECT_FALSE(fs::exists(root / "20251201-older"));
    EXPECT_FALSE(fs::exists(root / "20260301-new.partial"));
  }
}

}  // namespace
