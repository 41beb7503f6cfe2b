/*
 * Answers lookups in a sorted, read-only file list, where directories exist only as path prefixes.
 */
#include "pkg/embed/embed.h"

#include <algorithm>

namespace vestrion::embed {

std::optional<std::string_view> FS::Read(std::string_view path) const {
  // The binary search relies on files_ being sorted by bytes; otherwise files that exist could be
  // missed.
  const auto it = std::lower_bound(files_.begin(), files_.end(), path,
                                   [](const File& f, std::string_view p) { return f.Path < p; });
  if (it == files_.end() || it->Path != path) return std::nullopt;
  return it->Data;
}

bool FS::IsDir(std::string_view path) const {
  if (path.empty()) return !files_.empty();
  for (const File& f : files_) {
    // Requiring the slash keeps "tree/su" from matching "tree/sub/b.sql".
    if (f.Path.size() > path.size() && f.Path.starts_with(path) && f.Path[path.size()] == '/') return true;
  }
  return false;
}

std::vector<File> FS::Children(std::string_view dir, std::string_view suffix) const {
  std::vector<File> out;
  const std::string_view prefix_dir = dir;
  for (const File& f : files_) {
    std::string_view rest = f.Path;
    if (!prefix_dir.empty()) {
      if (!(rest.size() > prefix_dir.size() && rest.starts_with(prefix_dir) &&
            rest[prefix_dir.size()] == '/')) {
        continue;
      }
      rest.remove_prefix(prefix_dir.size() + 1);
    }
    // A slash in the remainder means the file lies deeper. Matches keep the order of files_.
    if (rest.find('/') != std::string_view::npos) continue;
    if (!rest.ends_with(suffix)) continue;
    out.push_back(f);
  }
  return out;
}

}  // namespace vestrion::embed
