#include "pkg/pmatoken/pmatoken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"

namespace vestrion::pmatoken {
namespace {

constexpr size_t kTokenBytes = 32;

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Stale holds for a token file written more than kMaxAge before now.
bool Stale(const struct stat& st, Clock::time_point now) {
  const auto written = Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return now - written > kMaxAge;
}

}  // namespace

bool IsToken(std::string_view name) {
  if (name.size() != kTokenBytes * 2) return false;
  for (const char c : name) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

std::string Encode(std::string_view user, std::string_view password) {
  return base::Base64Encode(user) + "\n" + base::Base64Encode(password);
}

base::Result<std::string> DecodeUser(std::string_view content) {
  const size_t nl = content.find('\n');
  if (nl == std::string_view::npos) return base::New("pmatoken: no line feed");
  auto user = base::Base64Decode(content.substr(0, nl));
  if (!user) return base::Errorf("pmatoken: user name: %w", user.error());
  return std::string(base::AsText(*user));
}

base::Result<std::string> Write(const std::string& dir, std::string_view user, std::string_view password,
                                Clock::time_point now) {
  if (auto swept = Sweep(dir, now); !swept) return swept.error();
  auto random = base::RandomBytes(kTokenBytes);
  if (!random) return base::Errorf("pmatoken: new token: %w", random.error());
  std::string token = base::HexEncode(*random);
  if (auto written = base::WriteNewFileAtomic(dir + "/" + token, Encode(user, password), {.Mode = 0640});
      !written)
    return base::Errorf("pmatoken: write token: %w", written.error());
  return token;
}

base::Result<int> Sweep(const std::string& dir, Clock::time_point now,
                        const std::function<bool(std::string_view user)>& remove) {
  base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir_fd) {
    if (errno == ENOENT) return 0;
    return base::Errorf("pmatoken: %w", base::PathError("open", dir, errno));
  }
  auto entries = base::ReadDirAt(dir_fd.get());
  if (!entries) return base::Errorf("pmatoken: list %s: %w", dir, entries.error());
  int removed = 0;
  for (const base::DirEntry& e : *entries) {
    if (e.IsDir || !IsToken(e.Name)) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    bool gone = Stale(st, now);
    if (!gone && remove) {
      base::UniqueFd fd(::openat(dir_fd.get(), e.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      auto content = fd ? base::ReadAll(fd.get()) : base::Result<std::string>(base::New("unreadable"));
      auto user = content ? DecodeUser(*content) : base::Result<std::string>(content.error());
      gone = user && remove(*user);
    }
    // A token the script took meanwhile is gone already.
    if (gone && ::unlinkat(dir_fd.get(), e.Name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace vestrion::pmatoken
