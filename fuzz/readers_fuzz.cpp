// The readers of what the sync client and the service hand back: the
// connection check's output, the first-use answer, and the secret-store
// texts. The first input byte picks the reader. Whatever a reader accepts
// must obey the limits it promises and write out without throwing.
#include <memory>
#include <string>

#include "connection_check/connection_check.h"
#include "doubles/memory_credential_store.h"
#include "first_use/first_use.h"
#include "fuzz_common.h"
#include "secure_store/records.h"
#include "support/json.h"

namespace {

void connection_check_output(std::string_view text) {
  const auto check = connection_check::parse_connection_check(text);
  if (!check) return;
  const auto written = support::write_compact(connection_check::to_json(*check));
  fuzz::check(support::parse_strict(written).has_value(), "connection check writes bad JSON");
}

void first_use_answer(std::string_view text) {
  const auto answer = first_use::parse(text);
  if (!answer) return;
  if (answer->last_used_provider) {
    fuzz::check(first_use::valid_provider_id(*answer->last_used_provider),
                "first use kept an invalid provider");
  }
  (void)support::write_compact(first_use::to_json(*answer));
}

void stored_records(std::string_view text) {
  auto redemption = secure_store::parse_stored_redemption(support::SecretText(std::string(text)));
  (void)redemption;
  (void)secure_store::client_id_of(support::SecretText(std::string(text)));

  test_doubles::MemoryCredentialStore store;
  store.set_text(std::string(text));
  auto managed = secure_store::load_managed_client(store);
  if (managed && *managed) {
    const auto& client = **managed;
    fuzz::check(!client.id.empty() && client.id.size() <= 64, "managed client id out of range");
    fuzz::check(!client.providers.empty(), "managed client without a provider");
  }
  auto owed = secure_store::pending_revocations(store, true);
  if (owed) {
    for (const auto& entry : *owed) {
      fuzz::check(!entry.client_id.empty() && entry.client_id.size() <= 64,
                  "owed revocation with a bad client id");
    }
    // What the reader accepted, the writer must store and the reader read back.
    test_doubles::MemoryCredentialStore copy;
    fuzz::check(static_cast<bool>(secure_store::store_pending_revocations(copy, *owed)),
                "accepted revocations cannot be stored");
    auto again = secure_store::pending_revocations(copy, true);
    fuzz::check(again && *again == *owed, "revocations do not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::pick(data, size, {connection_check_output, first_use_answer, stored_records});
}
