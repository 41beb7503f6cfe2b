/*
 * Remembers the size and SHA-256 of content noted for a path, then lets one later claim compare an
 * open file with it. A mutex guards the map, while hashing and file reads stay outside the lock.
 */
#include "agent/host/ownwrites/ownwrites.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "pkg/base/crypto.h"

namespace vestrion::agent::ownwrites {
namespace {

// ReadExactly reads size bytes of fd from its start without moving its offset; nullopt when
// the file holds another number of bytes or cannot be read.
std::optional<std::string> ReadExactly(int fd, uint64_t size) {
  // Checking type and size first bounds the read by the noted size, however large the file has
  // grown.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  std::string buf(size, '\0');
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // shrunk meanwhile, or unreadable
    done += static_cast<size_t>(n);
  }
  return buf;
}

}  // namespace

std::chrono::steady_clock::time_point Registry::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

void Registry::Note(const std::string& full_path, std::string_view content) {
  const auto now = Now();
  Written w{.Size = content.size(), .Digest = base::Sha256Hex(content), .At = now};
  const std::scoped_lock lock(mu_);
  written_[full_path] = std::move(w);
  // Pruning drops just the lapsed notes, so fresh ones can keep the map above the limit.
  if (written_.size() > kPruneAbove) {
    std::erase_if(written_, [&](const auto& e) { return now - e.second.At > kKeep; });
  }
}

bool Registry::Claim(const std::string& full_path, int fd) {
  Written w;
  {
    const std::scoped_lock lock(mu_);
    const auto it = written_.find(full_path);
    if (it == written_.end()) return false;
    w = std::move(it->second);
    // Erasing under the lock lets one of two concurrent claims win, whatever the checks below
    // decide.
    written_.erase(it);
  }
  if (Now() - w.At > kKeep) return false;
  const auto content = ReadExactly(fd, w.Size);
  return content && base::Sha256Hex(*content) == w.Digest;
}

size_t Registry::Size() const {
  const std::scoped_lock lock(mu_);
  return written_.size();
}

}  // namespace vestrion::agent::ownwrites
