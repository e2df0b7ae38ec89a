// The path rules of the extraction: which archive paths are plain, whether a
// link text stays inside the archive, and where a path or link text leads on
// disk. Internal to runtime/; within() and link_target() are declared in
// extract.h.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

namespace fs = std::filesystem;

// Hands each non-empty component of a "/"-separated text to `visit`, in
// order, until it returns false; true when every component was handed over.
template <class Visit>
bool each_component(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (!part.empty() && !visit(part)) return false;
  }
  return true;
}

// The components of an archive path, or nullopt when one of them is not a
// plain name: a leading "/", a leading ".", any "..", an embedded NUL, or
// nothing at all.
std::optional<std::vector<std::string>> plain_components(std::string_view path);

// The textual half of the link check: the link's folder within the archive
// joined with its text must never climb above the archive's root.
bool link_text_stays_inside(std::size_t parent_depth, std::string_view text);

// The canonical path of `path` (every link resolved), or nullopt where it
// does not exist or cannot be resolved.
std::optional<fs::path> resolve_canonical(const fs::path& path);

}  // namespace runtime
