// The window's two commands around the connection check: run it now with the
// installed sync client, or read the result the client saved last time.
#pragma once

#include <optional>

#include "connection_check/connection_check.h"
#include "connection_check/failures.h"
#include "core/app.h"
#include "core/command_failure.h"
#include "runtime/error.h"
#include "support/result.h"

namespace connection_check {

// The saved result is not read at all above this size.
inline constexpr std::size_t kConnectionCheckFileLimit = 262144;

// The failure "check_connection" answers for a runtime that cannot be made
// ready, by the error's kind alone.
core::CommandFailure connection_check_failure(const runtime::RuntimeError& error);

// Command "check_connection" (asynchronous: run it as a task). Refuses while
// a sync runs without touching anything; otherwise makes the runtime current
// (which may download and install one) and runs the installed client's check
// on the blocking pool. Takes no lock, sets no flag, writes nothing.
support::Result<connection_check::ConnectionCheckOutcome, core::CommandFailure> check_connection(
    const core::App& app);

// Command "last_connection_check" (main thread; one bounded file read). Every
// problem with the saved file answers nullopt; only a missing home folder fails.
support::Result<std::optional<connection_check::ConnectionCheck>, core::CommandFailure>
last_connection_check(const core::App& app);

}  // namespace connection_check
