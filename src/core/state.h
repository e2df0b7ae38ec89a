// The application-wide shared state, built once at start-up and shared by
// reference with every command and task for the life of the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "authorization/status.h"
#include "core/runtime_config.h"
#include "secure_store/credential_store.h"
#include "support/http.h"
#include "support/tasks.h"

namespace core {

struct RuntimeState {
  // The authorization state. Held only for short sections that never wait.
  std::mutex inner_mutex;
  authorization::RuntimeInner inner;
  // Serialises the first credential discovery and every unlock.
  support::Gate credential_gate;
  secure_store::SharedStore managed_client_store;
  secure_store::SharedStore revocation_store;
  // Serialises every change of the pending-revocations item.
  support::Gate revocation_gate;
  // Shared client: HTTPS only, 20 s in total per request.
  support::HttpClient client;
  RuntimeConfig config;
  // True while revocations may still be owed to the service.
  std::atomic<bool> revocations_pending{true};

  RuntimeState(secure_store::SharedStore managed, secure_store::SharedStore revocations,
               support::HttpClient http, RuntimeConfig cfg)
      : managed_client_store(std::move(managed)),
        revocation_store(std::move(revocations)),
        client(std::move(http)),
        config(std::move(cfg)) {}
};

}  // namespace core
