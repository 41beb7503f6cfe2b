/*
 * Cover copies a directory under root_ and records a Stamp for each watched host file; Prelude
 * later turns the covered directories into bind mounts, and Changed takes fresh stamps to compare
 * with the recorded ones. Cover must therefore come before both.
 */
#include "pkg/testutil/hostcover.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "pkg/base/format.h"

namespace vestrion::testutil {

namespace fs = std::filesystem;

namespace {

// Single quotes keep the shell from expanding anything; a quote inside closes the word, adds an
// escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool HostCover::Stamp::operator==(const Stamp& o) const {
  return Exists == o.Exists && Ino == o.Ino && Size == o.Size && Mtime.tv_sec == o.Mtime.tv_sec &&
         Mtime.tv_nsec == o.Mtime.tv_nsec && Ctime.tv_sec == o.Ctime.tv_sec &&
         Ctime.tv_nsec == o.Ctime.tv_nsec;
}

HostCover::Stamp HostCover::StampOf(const std::string& path) {
  struct stat st {};
  // lstat stamps a symlink itself, not its target. Any failure counts as absent, and two absent
  // stamps compare equal.
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {.Exists = true, .Ino = st.st_ino, .Size = st.st_size, .Mtime = st.st_mtim, .Ctime = st.st_ctim};
}

base::Result<void> HostCover::Cover(const std::string& host_dir, const std::vector<std::string>& watch) {
  // A missing directory cannot be covered without making it on the host.
  if (!fs::is_directory(host_dir)) return base::Errorf("cover %s: not a directory", host_dir);
  const std::string copy = Inside(host_dir);
  std::error_code ec;
  fs::create_directories(copy, ec);
  if (ec) return base::Errorf("cover %s: %s", host_dir, ec.message());
  fs::copy(host_dir, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return base::Errorf("copy %s: %s", host_dir, ec.message());
  // Recorded only after the copy succeeded, so Prelude never binds a partial one.
  dirs_.push_back(host_dir);
  for (const auto& path : watch) watched_.emplace_back(path, StampOf(path));
  return {};
}

std::string HostCover::Inside(const std::string& host_path) const {
  // Plain concatenation, because fs::path's / would drop root_ before an absolute path: /tmp/r and
  // /etc/x give /tmp/r/etc/x.
  return root_ + host_path;
}

std::string HostCover::Prelude() const {
  std::string out;
  for (const auto& dir : dirs_) {
    out += "mount --bind " + ShellWord(Inside(dir)) + " " + ShellWord(dir) + " && ";
  }
  return out;
}

std::vector<std::string> HostCover::Changed() const {
  std::vector<std::string> out;
  for (const auto& [path, before] : watched_) {
    if (!(StampOf(path) == before)) out.push_back(path);
  }
  return out;
}

}  // namespace vestrion::testutil
