// The files the agent writes into accounts' homes from its own templates (a new site's default
// page, the page-cache plugin of a WordPress site), so that the file-write watcher does not scan
// them: at scale every new site would cost a scan of text the agent itself made.
//
// A file is recognised by its full path and its content together. The tenant owns these files
// and may write anything under the same name; a write is passed over only while the file holds
// exactly the bytes the agent wrote there, which are the agent's own and not worth a scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vestrion::agent::ownwrites {

// A noted write that no event has claimed is forgotten after this long (the account may not be
// watched, or the event was lost in a queue overflow), and the table is pruned of such writes
// once it holds more than kPruneAbove of them.
inline constexpr std::chrono::minutes kKeep{5};
inline constexpr size_t kPruneAbove = 4096;

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Registry is shared by the groups that write templates and the watcher; it is safe for
// concurrent use.
class Registry {
 public:
  explicit Registry(Clock now = {}) : now_(std::move(now)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Note records that the agent writes content to full_path (the final name, after any
  // rename). It comes before the write: the watcher may take the write's event at once.
  void Note(const std::string& full_path, std::string_view content);
  // Claim tells whether the file open at fd, reached by full_path, holds what was noted for
  // that path; the note is used up either way, so a later write is judged on its own.
  bool Claim(const std::string& full_path, int fd);
  size_t Size() const;

 private:
  struct Written {
    uint64_t Size = 0;
    std::string Digest;  // SHA-256 of the content, hexadecimal
    std::chrono::steady_clock::time_point At;
  };
  std::chrono::steady_clock::time_point Now() const;

  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Written> written_;
};

}  // namespace vestrion::agent::ownwrites
