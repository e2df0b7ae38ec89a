#include "legacy/takeover.h"

#include "legacy/run_lock.h"
#include "secure_store/records.h"
#include "support/files.h"
#include "support/json.h"

namespace legacy {

namespace {

constexpr std::size_t kMaxReleaseTrustBytes = 1 << 20;

// Zeroes every text of a written tree before it is released.
void wipe_ordered(support::OrderedJson& value) {
  if (value.is_string()) {
    support::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_ordered(item);
  }
  value = nullptr;
}

// A store that holds one text and answers it to the managed-client reader,
// so the adoption document is judged by exactly the rules the next sync run
// reads it with.
class DocumentStore final : public secure_store::CredentialStore {
 public:
  explicit DocumentStore(const support::SecretText& text) : text_(text) {}
  secure_store::StoreResult<std::optional<support::SecretText>> read() override {
    return std::optional<support::SecretText>(text_.clone());
  }
  secure_store::StoreResult<void> write(const support::SecretText&) override {
    return support::fail(secure_store::StoreError::Unavailable);
  }
  secure_store::StoreResult<bool> entry_exists() override { return true; }
  secure_store::StoreResult<std::optional<support::SecretText>> read_without_asking() override {
    return read();
  }
  secure_store::StoreResult<void> remove() override {
    return support::fail(secure_store::StoreError::Unavailable);
  }

 private:
  const support::SecretText& text_;
};

bool readable_by_sync(const support::SecretText& document) {
  DocumentStore store(document);
  auto loaded = secure_store::load_managed_client(store);
  return loaded.ok() && loaded.value().has_value();
}

}  // namespace

support::Result<support::SecretText, LegacyError> adoption_document(
    const LegacyInstallation& installation, const support::SecretText& token) {
  auto bytes = support::read_file(installation.release_trust, kMaxReleaseTrustBytes);
  if (!bytes) return support::fail(LegacyError::invalid(invalid_word::kReleaseTrust));
  auto trust = support::parse_strict(*bytes, support::DuplicateKeys::KeepLast);
  if (!trust) return support::fail(LegacyError::invalid(invalid_word::kReleaseTrust));

  // support::Json keeps object keys in byte order, so converting it to the
  // written form keeps that order at every depth.
  support::Json document = support::Json::object();
  support::Json& client = document["client"];
  client["clientToken"] = std::string(token.view());
  client["displayName"] = installation.display_name;
  client["id"] = installation.client_id;
  client["providers"] = installation.providers;
  client["updatePolicy"] = installation.update_policy;
  document["credentials"] = support::Json::object();
  document["releaseTrust"] = std::move(*trust);
  document["source"] = "legacy-takeover";

  support::OrderedJson written(document);
  support::wipe_json(document);
  support::SecretText text = support::write_secret(written);
  wipe_ordered(written);
  // Never adopt a credential that the next sync run could not read.
  if (!readable_by_sync(text)) return support::fail(LegacyError::credential());
  return text;
}

support::SecretText desired_body(const LegacyInstallation& installation,
                                 const support::SecretText& token, std::string_view hostname,
                                 std::string_view platform) {
  support::OrderedJson body = support::OrderedJson::object();
  body["clientId"] = installation.client_id;
  body["clientToken"] = std::string(token.view());
  body["displayName"] = installation.display_name;
  body["hostname"] = std::string(hostname);
  body["platform"] = std::string(platform);
  body["providers"] = installation.providers;
  body["updatePolicy"] = installation.update_policy;
  support::SecretText text = support::write_secret(body);
  wipe_ordered(body);
  return text;
}

support::Result<MigrationState, LegacyError> begin_takeover(
    const fs::path& home, const LegacyInstallation& installation, const support::SecretText& token,
    secure_store::CredentialStore& store, SchedulerHost& host, const std::string& started_at) {
  auto read = store.read();
  if (!read) return support::fail(LegacyError::credential());
  const std::optional<support::SecretText> previous = std::move(read.value());
  const std::optional<std::string> previous_id =
      previous ? stored_client_id_of(*previous) : std::nullopt;

  auto document = adoption_document(installation, token);
  if (!document) return support::fail(document.error());

  MigrationState state;
  auto existing = read_state(home);
  if (existing && existing->phase == MigrationPhase::Adopted &&
      existing->legacy_client_id == installation.client_id) {
    state = std::move(*existing);
  } else {
    state.version = 1;
    state.phase = MigrationPhase::Adopted;
    state.legacy_client_id = installation.client_id;
    state.scheduler = installation.scheduler;
    if (previous_id && *previous_id != installation.client_id)
      state.replaced_client_id = previous_id;
    state.started_at = started_at;
  }

  // The previous text lives only in memory, so the item is written only
  // once nothing can roll back any more: after the job is disabled. A process
  // killed at any step then leaves either the previous client in the item
  // (the job is disabled at most, and the next attempt disables it again or
  // re-enables it) or the adopted one with a record naming the client it
  // replaced.
  if (auto written = write_state(home, state); !written) return support::fail(written.error());

  // A running sync client keeps its job until a later attempt finds it idle.
  if (!runtime_idle(home)) return state;

  const bool write_document = previous_id != installation.client_id;
  const fs::path backup = backup_dir(home);
  auto disabled = host.disable(state.scheduler, backup);
  if (!disabled && !write_document && state.replaced_client_id) {
    // An earlier attempt of this record disabled the job and wrote the item
    // over the client it replaced before it was stopped: that credential is
    // gone, so a rollback could not give it back. The takeover only goes on;
    // the record stays "adopted" and the next attempt disables the job again.
    return support::fail(disabled.error());
  }
  if (disabled && write_document && !store.write(*document)) {
    disabled = support::fail(LegacyError::credential());
  }
  if (disabled) {
    state.phase = MigrationPhase::Disabled;
    if (auto written = write_state(home, state); !written) return support::fail(written.error());
    return state;
  }

  // The item still holds the previous text: only the job is put back.
  const LegacyError failure = disabled.error();
  (void)host.enable(state.scheduler, backup);
  state.phase = MigrationPhase::RolledBack;
  state.error = text_form(failure);
  if (auto written = write_state(home, state); !written) return support::fail(written.error());
  return support::fail(failure);
}

bool keeps_own_enrollment(const fs::path& home, const LegacyInstallation& installation,
                          const std::optional<std::string>& managed_id) {
  auto record = terminal_connection(home);
  if (!record || record->client_id != installation.client_id) return false;
  return managed_id && *managed_id != installation.client_id;
}

}  // namespace legacy
