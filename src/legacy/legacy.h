// What the rest of the application uses of the legacy migration: finding an
// older, scheduler-driven installation of the sync client and taking it over.
//
// This build carries no migration: no legacy installation is ever detected,
// so every question answers "nothing to take over". `runtime_idle` is real,
// because repair and the sync engine rely on the client lock either way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
struct App;
}

namespace legacy {

// True while a legacy installation waits to be taken over. Reads files only,
// never fails, changes nothing. Safe on any thread.
bool takeover_pending(const std::filesystem::path& home);

// True when no sync client holds the client lock ("sync.lock" in the client
// folder, created with mode 0666 when missing, never removed). Blocking, short.
bool runtime_idle(const std::filesystem::path& home);

namespace host {
// The system's scheduler tool, as the migration drives it.
struct SystemSchedulerHost {};
}  // namespace host

// Removes a leftover scheduler job of an older installation. Blocking; the
// answer says whether anything was removed.
bool remove_orphan_job(const std::filesystem::path& home, const host::SystemSchedulerHost& host);

// Completes a takeover after the first successful companion run. Blocking;
// callers ignore the answer.
void complete_takeover(const std::filesystem::path& home, const host::SystemSchedulerHost& host);

}  // namespace legacy

namespace corvane {

// Tries to take a pending legacy installation over; true when the companion
// now owns the computer. Never fails. Blocking (runs inside a sync task).
bool attempt_takeover(const App& app, const std::filesystem::path& home);

}  // namespace corvane
