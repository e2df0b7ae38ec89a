// The application-wide shared state, built once at start-up and shared by
// reference with every command and task for the life of the process.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/runtime_config.h"
#include "secure_store/credential_store.h"
#include "support/http.h"
#include "support/tasks.h"

namespace authorization {
struct RuntimeInner;
}

namespace core {

struct RuntimeState {
  // The authorization record (its shape is the authorization module's; the
  // shared state only keeps it alive). Held only for short sections that
  // never wait.
  std::mutex inner_mutex;
  authorization::RuntimeInner& inner;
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

  // `authorization_record` is a fresh `authorization::RuntimeInner`.
  RuntimeState(std::shared_ptr<authorization::RuntimeInner> authorization_record,
               secure_store::SharedStore managed, secure_store::SharedStore revocations,
               support::HttpClient http, RuntimeConfig cfg)
      : inner(*authorization_record),
        managed_client_store(std::move(managed)),
        revocation_store(std::move(revocations)),
        client(std::move(http)),
        config(std::move(cfg)),
        inner_owner_(std::move(authorization_record)) {}

 private:
  std::shared_ptr<authorization::RuntimeInner> inner_owner_;
};

}  // namespace core
