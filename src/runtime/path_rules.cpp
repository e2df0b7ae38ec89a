/*
 * Implements the path rules by walking "/"-separated texts with each_component: plain_components
 * and link_text_stays_inside judge archive paths and link texts as text alone, while
 * resolve_canonical and link_target consult the disk through realpath.
 */
#include "runtime/path_rules.h"

#include <cstdlib>

#include "runtime/extract.h"

namespace runtime {

std::optional<fs::path> resolve_canonical(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  bool plain = each_component(path, [&](std::string_view part) {
    // A leading "." fails because parts is still empty; a later one is skipped and not kept, so
    // "a/./b" yields a and b.
    if (part == ".") return !parts.empty();  // "." is refused only in front
    if (part == "..") return false;
    parts.emplace_back(part);
    return true;
  });
  if (!plain || parts.empty()) return std::nullopt;
  return parts;
}

bool link_text_stays_inside(std::size_t parent_depth, std::string_view text) {
  if (!text.empty() && text.front() == '/') return false;
  long depth = static_cast<long>(parent_depth);
  return each_component(text, [&](std::string_view part) {
    if (part == ".") return true;
    // depth counts levels below the archive root, e.g. depth 1 with "../../x": the first ".."
    // gives 0, the second -1, which refuses the text.
    if (part == "..") return --depth >= 0;
    ++depth;
    return true;
  });
}

bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& component : root) {
    if (component.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != component) return false;
    ++p;
  }
  return true;
}

fs::path link_target(const fs::path& folder, std::string_view link_text) {
  fs::path current = folder;
  each_component(link_text, [&](std::string_view part) {
    if (part == ".") return true;
    if (part == "..") {
      // At the filesystem root, ".." stays put instead of climbing.
      current = current.has_relative_path() ? current.parent_path() : current;
      return true;
    }
    current /= part;
    // Resolving after each name makes a later ".." climb from a link's real target, not from its
    // textual folder.
    if (auto resolved = resolve_canonical(current)) current = std::move(*resolved);
    return true;
  });
  return current;
}

}  // namespace runtime
