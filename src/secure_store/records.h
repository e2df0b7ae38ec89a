// The two records the application keeps in its secret store, and the
// functions that read, validate and write them on top of a CredentialStore.
//
// "managed-client" holds this computer's credential: the service's
// redemption answer, stored whole (a legacy adoption writes the same "client"
// and "releaseTrust" members plus members of its own, which are ignored here).
// "pending-revocations" holds the client credentials whose revocation the
// service still owes an answer for.
//
// Every function blocks (it calls the store) and runs on the blocking pool.
// None takes a lock: callers serialise read-modify-write sequences on the
// pending-revocations item themselves (the revocation gate). Nothing is
// cached; every call reads or writes the store. No function repairs or
// deletes an invalid item: the caller decides.
//
// Wiping: every text read from the store, every parsed tree and every text
// written to the store is overwritten with zeros before it is released, on
// every path. Tokens handed out are SecretText.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secure_store/credential_store.h"
#include "support/json.h"
#include "support/secret.h"

namespace secure_store {

// Accounts of the two items; both live under the application's bundle identifier.
inline constexpr std::string_view kManagedClientAccount = "managed-client";
inline constexpr std::string_view kPendingRevocationsAccount = "pending-revocations";

// The providers a managed client may name, compared byte for byte.
inline constexpr std::array<std::string_view, 5> kKnownProviders{"kimi", "codex", "claude",
                                                                 "cursor", "opencode"};

// A client id read from the store is 1 to this many bytes of any text.
inline constexpr std::size_t kMaxClientIdBytes = 64;

// The "client" member of the managed-client text, as read (not yet validated).
struct StoredManagedClient {
  std::string id;                      // "id"
  support::SecretText client_token;    // "clientToken"
  std::string display_name;            // "displayName"
  std::vector<std::string> providers;  // "providers", unfiltered
  std::string update_policy;           // "updatePolicy"
};

// The managed-client text, as read (not yet validated).
struct StoredRedemption {
  StoredManagedClient client;   // "client"
  support::Json release_trust;  // "releaseTrust": any JSON value, null included
};

// The validated credential handed to callers. Releasing it wipes the token.
struct ManagedClient {
  std::string id;                      // 1 to 64 bytes
  support::SecretText client_token;    // not empty
  std::string display_name;            // as stored, untrimmed; not only white space
  std::vector<std::string> providers;  // known providers only, stored order, at least one
  std::string update_policy;           // "manual" or "automatic"
  support::Json release_trust;         // as stored
};

// One owed revocation. The token is wiped when the entry is released.
struct PendingRevocation {
  std::string client_id;             // "clientId"
  support::SecretText client_token;  // "clientToken"

  friend bool operator==(const PendingRevocation&, const PendingRevocation&) = default;
};

// Strict reading of a managed-client text: one JSON object with nothing but
// white space around it, "client" (with "id", "clientToken", "displayName",
// "providers" as an array of texts, "updatePolicy", all texts) and
// "releaseTrust" required; keys in any order; other keys ignored; a key given
// twice anywhere, a missing key or a wrong type makes it unreadable (nullopt).
// Only the shape is checked here, not the rules of ManagedClient. The parsed
// tree is wiped before returning.
std::optional<StoredRedemption> parse_stored_redemption(const support::SecretText& text);

// The client id of a managed-client text, learnt from "client"."id" alone, so
// a record whose other members are missing or invalid still yields its id.
// nullopt in, nullopt out. InvalidData when the text is unreadable or the id
// is not 1 to 64 bytes. The text is consumed and wiped on every path.
StoreResult<std::optional<std::string>> client_id_of(std::optional<support::SecretText> text);

// Reads the managed-client item with `read` (may prompt) and validates it.
// nullopt when there is no item; the store's error unchanged; InvalidData when
// the text is unreadable or breaks a rule (checked in this order: id 1 to 64
// bytes, token not empty, display name not only white space, at least one
// known provider, update policy "manual" or "automatic"). Unknown providers
// are dropped silently, duplicates kept.
StoreResult<std::optional<ManagedClient>> load_managed_client(CredentialStore& store);

// Reads the pending-revocations item: with `read_without_asking` when `quiet`
// (never prompts), with `read` otherwise. No item is an empty list. The
// store's error unchanged; InvalidData when the text is not an array of
// objects with exactly "clientId" and "clientToken" (texts), or when any entry
// has a client id outside 1 to 64 bytes or an empty token. Stored order.
StoreResult<std::vector<PendingRevocation>> pending_revocations(CredentialStore& store, bool quiet);

// Adds one owed revocation: refuses an entry that the reader above would
// reject (InvalidData, nothing read or written), then reads the list with
// `read` (may prompt; any error is returned and nothing is written, so a list
// that cannot be read is never overwritten), drops every entry with the same
// client id (byte for byte), appends the new one last and stores the list.
StoreResult<void> add_pending_revocation(CredentialStore& store, std::string_view client_id,
                                         const support::SecretText& client_token);

// Stores the list: an empty list removes the item (never stored empty);
// otherwise the compact JSON array, keys "clientId" then "clientToken", entries
// in list order, written through wiped text. A list holding an entry the
// reader would reject is refused with InvalidData and nothing is written. The
// store's error of `remove` or `write` is returned unchanged.
StoreResult<void> store_pending_revocations(CredentialStore& store,
                                            const std::vector<PendingRevocation>& list);

}  // namespace secure_store
