#include "secure_store/records.h"

#include <algorithm>
#include <utility>

#include "support/utf8.h"

namespace secure_store {

namespace {

using support::Json;
using support::OrderedJson;
using support::SecretText;

// Holds a parsed tree and wipes every text in it when the scope ends,
// whichever way it ends.
class WipedTree {
 public:
  explicit WipedTree(std::optional<Json> tree) : tree_(std::move(tree)) {}
  ~WipedTree() {
    if (tree_) support::wipe_json(*tree_);
  }
  WipedTree(const WipedTree&) = delete;
  WipedTree& operator=(const WipedTree&) = delete;

  bool parsed() const { return tree_.has_value(); }
  Json& root() { return *tree_; }

 private:
  std::optional<Json> tree_;
};

// The same for a tree we build to write: it holds tokens too.
void wipe_ordered(OrderedJson& value) {
  std::vector<OrderedJson*> pending{&value};
  while (!pending.empty()) {
    OrderedJson* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      support::wipe(*current->get_ptr<std::string*>());
    } else if (current->is_structured()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
  value = nullptr;
}

bool valid_client_id(std::string_view id) { return !id.empty() && id.size() <= kMaxClientIdBytes; }

// The reader's rules for one owed revocation. Texts that are not UTF-8 are
// refused too: the writer would replace their bad bytes, so what was stored
// would not be what was given, and a replaced id can outgrow 64 bytes.
bool valid_revocation(std::string_view client_id, const SecretText& client_token) {
  return valid_client_id(client_id) && !client_token.empty() &&
         support::utf8::is_valid(client_id) && support::utf8::is_valid(client_token.view());
}

bool is_known_provider(std::string_view name) {
  return std::find(kKnownProviders.begin(), kKnownProviders.end(), name) != kKnownProviders.end();
}

// Shape of "client" and "releaseTrust"; the tree stays owned (and wiped) by the caller.
std::optional<StoredRedemption> read_redemption(Json& root) {
  if (!root.is_object()) return std::nullopt;
  const Json* client = support::get_object(root, "client");
  // Looked up in the member map itself: moving out through the JSON iterator
  // trips g++ 12's null-dereference analysis on the iterator's other branches.
  auto& members = root.get_ref<Json::object_t&>();
  auto trust = members.find("releaseTrust");
  if (client == nullptr || trust == members.end()) return std::nullopt;

  const std::string* id = support::get_string(*client, "id");
  const std::string* token = support::get_string(*client, "clientToken");
  const std::string* display_name = support::get_string(*client, "displayName");
  const Json* providers = support::get_array(*client, "providers");
  const std::string* update_policy = support::get_string(*client, "updatePolicy");
  if (id == nullptr || token == nullptr || display_name == nullptr || providers == nullptr ||
      update_policy == nullptr) {
    return std::nullopt;
  }

  StoredRedemption out;
  for (const Json& provider : *providers) {
    if (!provider.is_string()) return std::nullopt;
    out.client.providers.push_back(provider.get<std::string>());
  }
  out.client.id = *id;
  out.client.client_token = SecretText(*token);
  out.client.display_name = *display_name;
  out.client.update_policy = *update_policy;
  // Moved, not copied: the tree is wiped afterwards and must not leave a twin behind.
  out.release_trust = std::move(trust->second);
  return out;
}

std::optional<std::vector<PendingRevocation>> read_revocations(const Json& root) {
  if (!root.is_array()) return std::nullopt;
  std::vector<PendingRevocation> out;
  out.reserve(root.size());
  for (const Json& entry : root) {
    // Exactly the two keys: anything else means a writer we do not know.
    if (!entry.is_object() || entry.size() != 2) return std::nullopt;
    const std::string* id = support::get_string(entry, "clientId");
    const std::string* token = support::get_string(entry, "clientToken");
    if (id == nullptr || token == nullptr) return std::nullopt;
    PendingRevocation revocation{*id, SecretText(*token)};
    if (!valid_revocation(revocation.client_id, revocation.client_token)) return std::nullopt;
    out.push_back(std::move(revocation));
  }
  return out;
}

}  // namespace

std::optional<StoredRedemption> parse_stored_redemption(const SecretText& text) {
  try {
    WipedTree tree(support::parse_strict(text, support::DuplicateKeys::Refuse));
    if (!tree.parsed()) return std::nullopt;
    return read_redemption(tree.root());
  } catch (...) {
    // Only allocation can throw here; an unreadable record is all a caller can act on.
    return std::nullopt;
  }
}

StoreResult<std::optional<std::string>> client_id_of(std::optional<SecretText> text) {
  if (!text) return std::optional<std::string>();
  try {
    WipedTree tree(support::parse_strict(*text, support::DuplicateKeys::Refuse));
    text.reset();
    if (!tree.parsed()) return support::fail(StoreError::InvalidData);
    const Json* client = support::get_object(tree.root(), "client");
    const std::string* id = client == nullptr ? nullptr : support::get_string(*client, "id");
    if (id == nullptr || !valid_client_id(*id)) return support::fail(StoreError::InvalidData);
    return std::optional<std::string>(*id);
  } catch (...) {
    return support::fail(StoreError::InvalidData);
  }
}

StoreResult<std::optional<ManagedClient>> load_managed_client(CredentialStore& store) {
  auto read = store.read();
  if (!read) return support::fail(read.error());
  if (!read.value()) return std::optional<ManagedClient>();
  const SecretText text = std::move(*read.value());

  auto stored = parse_stored_redemption(text);
  if (!stored) return support::fail(StoreError::InvalidData);
  StoredManagedClient& client = stored->client;

  std::vector<std::string> providers;
  for (auto& provider : client.providers) {
    if (is_known_provider(provider)) providers.push_back(std::move(provider));
  }
  if (!valid_client_id(client.id) || client.client_token.empty() ||
      support::utf8::trim(client.display_name).empty() || providers.empty() ||
      (client.update_policy != "manual" && client.update_policy != "automatic")) {
    return support::fail(StoreError::InvalidData);
  }
  return std::optional<ManagedClient>(ManagedClient{
      std::move(client.id), std::move(client.client_token), std::move(client.display_name),
      std::move(providers), std::move(client.update_policy), std::move(stored->release_trust)});
}

StoreResult<std::vector<PendingRevocation>> pending_revocations(CredentialStore& store,
                                                                bool quiet) {
  auto read = quiet ? store.read_without_asking() : store.read();
  if (!read) return support::fail(read.error());
  if (!read.value()) return std::vector<PendingRevocation>();
  const SecretText text = std::move(*read.value());
  try {
    WipedTree tree(support::parse_strict(text, support::DuplicateKeys::Refuse));
    if (!tree.parsed()) return support::fail(StoreError::InvalidData);
    auto list = read_revocations(tree.root());
    if (!list) return support::fail(StoreError::InvalidData);
    return std::move(*list);
  } catch (...) {
    return support::fail(StoreError::InvalidData);
  }
}

StoreResult<void> add_pending_revocation(CredentialStore& store, std::string_view client_id,
                                         const SecretText& client_token) {
  // An entry the reader rejects would make the whole list unreadable, and
  // with it every later delivery and every later addition.
  if (!valid_revocation(client_id, client_token)) return support::fail(StoreError::InvalidData);

  auto list = pending_revocations(store, /*quiet=*/false);
  if (!list) return support::fail(list.error());
  std::erase_if(list.value(),
                [&](const PendingRevocation& entry) { return entry.client_id == client_id; });
  list.value().push_back(PendingRevocation{std::string(client_id), client_token.clone()});
  return store_pending_revocations(store, list.value());
}

StoreResult<void> store_pending_revocations(CredentialStore& store,
                                            const std::vector<PendingRevocation>& list) {
  if (list.empty()) return store.remove();
  for (const auto& entry : list) {
    if (!valid_revocation(entry.client_id, entry.client_token)) {
      return support::fail(StoreError::InvalidData);
    }
  }

  SecretText text;
  try {
    OrderedJson array = OrderedJson::array();
    struct Wipe {
      OrderedJson& tree;
      ~Wipe() { wipe_ordered(tree); }
    } wipe{array};
    for (const auto& entry : list) {
      // Built in place so that no token ever sits in a tree outside `array`.
      OrderedJson& object = array.emplace_back(OrderedJson::object());
      object["clientId"] = entry.client_id;
      object["clientToken"] = entry.client_token.view();
    }
    text = support::write_secret(array);
  } catch (...) {
    return support::fail(StoreError::InvalidData);
  }
  if (text.empty()) return support::fail(StoreError::InvalidData);
  return store.write(text);
}

}  // namespace secure_store
