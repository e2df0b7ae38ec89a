// Runs one short blocking step (a secret-store access) on the blocking pool
// and waits for it. nullopt means the step itself failed (it threw); the
// step's own result, errors included, is passed through unchanged.
#pragma once

#include <optional>
#include <utility>

#include "core/app.h"

namespace authorization {

template <class F>
auto run_blocking_step(const core::App& app, F&& step) -> std::optional<decltype(step())> {
  try {
    return app.tasks->run_blocking(std::forward<F>(step)).get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace authorization
