// Read-only file trees built into a program at build time (migrations, the web UI).
//
// A CMake call `vestrion_embed(<target> FUNCTION <name> DIR <dir> ...)` generates
//   std::span<const vestrion::embed::File> <name>();
// listing every file under <dir> by its relative path ("migrations/0001_init.sql").
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vestrion::embed {

struct File {
  std::string_view Path;  // relative, "/"-separated, no leading "/"
  std::string_view Data;
};

// FS looks files up in an embedded tree. Paths are compared byte for byte.
class FS {
 public:
  FS() = default;
  explicit FS(std::span<const File> files) : files_(files) {}

  std::optional<std::string_view> Read(std::string_view path) const;
  // IsDir reports whether path names a directory of the tree ("" is the root).
  bool IsDir(std::string_view path) const;
  // Children lists the files directly inside dir whose names end in suffix, by name.
  std::vector<File> Children(std::string_view dir, std::string_view suffix = {}) const;
  std::span<const File> Files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::span<const File> files_;  // sorted by path
};

}  // namespace vestrion::embed
