// File operations of the managers that write host services' configuration: a service is
// tested and reloaded only after a real change, so the write reports whether it changed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/format.h"
#include "pkg/base/result.h"

namespace vestrion::agent::webutil {

// WriteIfChanged replaces path atomically with content and mode, creating missing parent
// directories (0755, reduced by the umask), and reports true; a file that already holds
// exactly content is left untouched (content, times, mode, owner) and reports false.
// Readers see the old or the new file, never a mix. Nothing is synced to disk.
base::Result<bool> WriteIfChanged(const std::string& path, std::string_view content, mode_t mode);

// RemoveIfExists removes the file or empty directory at path; a missing path is success.
base::Result<void> RemoveIfExists(const std::string& path);

// IsFileName reports whether name is one path element, so a file built from it stays in
// its directory.
bool IsFileName(std::string_view name);

// Lines collects a configuration text; every line ends with a line feed.
class Lines {
 public:
  void Add(std::string_view line) {
    text_ += line;
    text_ += '\n';
  }
  template <typename... Args>
  void Addf(base::FormatString<Args...> fmt, const Args&... args) {
    Add(base::Format(fmt, args...));
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace vestrion::agent::webutil
