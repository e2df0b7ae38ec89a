// What the window's asset scheme answers for one request path: the file,
// its media type and, for a page document, its content security policy.
// Pure functions over an `AssetTable`; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.h"

namespace assets {

// The keys tried for a request path, in order: the path itself, the path
// with ".html", the path with "/index.html", then "/index.html". An empty
// path stands for "index.html"; one leading "/" is dropped before the
// suffixes are added, so "/" is tried as "/", "/.html", "/index.html".
std::vector<std::string> candidate_keys(std::string_view request_path);

struct ServedAsset {
  std::string key;                                     // the entry actually served
  std::vector<unsigned char> body;                     // its plain bytes
  std::string media_type;                              // decided from `key` and the bytes
  std::optional<std::string> content_security_policy;  // set when served as text/html
};

// Resolves `request_path` through the fallbacks and decides media type and
// policy from the entry that is served, so a fallback to the page document
// is still "text/html" with its policy. None when no candidate is in the
// table (the caller answers "asset not found"). `nonce` is the response's
// own nonce text (base64), added where the policy allows it.
std::optional<ServedAsset> serve(const AssetTable& table, std::string_view request_path,
                                 std::string_view configured_policy, std::string_view nonce);

// The media type of an entry: by the key's extension, else by the first
// bytes, else "application/octet-stream". Texts carry "charset=utf-8".
std::string media_type_for(std::string_view key, std::span<const unsigned char> content);

// The page's policy: the configured one with `hashes` and the response's
// nonce added to script-src and style-src. A directive that holds
// 'unsafe-inline' (or is exactly 'none') gets nothing added, because a hash
// or nonce there would switch 'unsafe-inline' off. A missing script-src or
// style-src that would receive a source is created from default-src's
// sources, so the page's own files stay allowed; nothing is created without
// default-src (the kind is unrestricted already) or when default-src itself
// could not take the sources.
std::string page_policy(std::string_view configured, std::span<const CspHash> hashes,
                        std::string_view nonce);

// 16 random bytes in standard base64, for one response.
std::string make_nonce();

}  // namespace assets
