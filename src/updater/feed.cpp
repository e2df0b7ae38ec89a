/*
 * Parses the update feed into a Feed. It checks the version, the optional notes and pub_date, and
 * either a platforms map or a top-level url and signature pair. select_entry then picks this
 * platform's entry by trying the target keys in order. A single-target feed stores its pair under
 * the empty key with has_platforms false, which makes select_entry ignore the keys.
 */
#include "updater/feed.h"

#include "support/rfc3339.h"

namespace updater {
namespace {

// The entry at `object` when it holds text members url and signature.
std::optional<FeedEntry> entry_of(const support::Json& object) {
  const std::string* url = support::get_string(object, "url");
  const std::string* signature = support::get_string(object, "signature");
  if (!url || !signature) return std::nullopt;
  return FeedEntry{*url, *signature};
}

}  // namespace

support::Result<Feed, std::string> parse_feed(std::string_view text) {
  auto document = support::parse_strict(text);
  if (!document || !document->is_object()) {
    return support::fail(std::string("feed is not a JSON object"));
  }
  Feed feed;
  const std::string* version = support::get_string(*document, "version");
  if (!version) version = support::get_string(*document, "name");
  if (!version) return support::fail(std::string("feed has no version"));
  std::string_view offered = *version;
  while (offered.starts_with('v')) offered.remove_prefix(1);
  auto parsed = support::parse_semantic_version(offered);
  if (!parsed) return support::fail("feed version is not a semantic version: " + *version);
  feed.version = std::move(*parsed);
  feed.version_text = std::string(offered);

  // A null "notes" counts as absent; any other non-text value fails the whole feed.
  if (document->contains("notes") && !support::is_null_member(*document, "notes")) {
    const std::string* notes = support::get_string(*document, "notes");
    if (!notes) return support::fail(std::string("feed notes are not text"));
    feed.notes = *notes;
  }
  if (document->contains("pub_date") && !support::is_null_member(*document, "pub_date")) {
    const std::string* date = support::get_string(*document, "pub_date");
    if (!date || !support::parse_rfc3339(*date)) {
      return support::fail(std::string("feed pub_date is not an RFC 3339 time"));
    }
    feed.pub_date = *date;
  }
  if (document->contains("platforms")) {
    // Unlike notes and pub_date, a null "platforms" is an error.
    const support::Json* platforms = support::get_object(*document, "platforms");
    if (!platforms) return support::fail(std::string("feed platforms is not an object"));
    feed.has_platforms = true;
    for (const auto& [key, value] : platforms->items()) {
      // An entry without text url and signature is skipped, not an error, so a feed can parse with
      // no entries at all and then select_entry finds none.
      if (auto entry = entry_of(value)) feed.entries.emplace(key, std::move(*entry));
    }
  } else {
    auto entry = entry_of(*document);
    if (!entry) return support::fail(std::string("feed has no url or no signature"));
    feed.entries.emplace("", std::move(*entry));
  }
  feed.raw = std::move(*document);
  return feed;
}

std::vector<std::string> target_keys(std::string_view os, std::string_view arch,
                                     std::optional<std::string_view> bundle_type) {
  // For example, "linux", "x86_64" and "deb" give "linux-x86_64-deb" and then "linux-x86_64".
  std::string base = std::string(os) + "-" + std::string(arch);
  std::vector<std::string> keys;
  if (bundle_type) keys.push_back(base + "-" + std::string(*bundle_type));
  keys.push_back(std::move(base));
  return keys;
}

std::optional<FeedEntry> select_entry(const Feed& feed, const std::vector<std::string>& keys) {
  if (!feed.has_platforms) {
    // The transparent std::less<> lets the map be searched with a string_view without building a
    // string.
    auto found = feed.entries.find(std::string_view());
    if (found == feed.entries.end()) return std::nullopt;
    return found->second;
  }
  // The first key present in the map wins, so the bundle-specific key is preferred over the plain
  // one.
  for (const auto& key : keys) {
    if (auto found = feed.entries.find(key); found != feed.entries.end()) return found->second;
  }
  return std::nullopt;
}

}  // namespace updater
