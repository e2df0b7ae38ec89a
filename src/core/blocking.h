// Runs one blocking step (a secret-store access, a file repair, a child
// process) on the blocking pool and waits for it. Call it from a task, never
// from the main thread. nullopt means the step itself failed (it threw); the
// step's own result, errors included, is passed through unchanged.
#pragma once

#include <optional>
#include <utility>

#include "core/app.h"
#include "support/tasks.h"

namespace core {

template <class F>
auto run_blocking_step(const App& app, F&& step) -> std::optional<decltype(step())> {
  try {
    return app.tasks->run_blocking(std::forward<F>(step)).get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace core
