// The slow-query watcher's account and the DSN file through which the panel learns it.
#include <grp.h>
#include <unistd.h>

#include <filesystem>

#include "agent/groups/databases/mariadb/mariadb.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mariadb {
namespace {

constexpr std::string_view kWatcherUser = "vestrion_watcher";
constexpr size_t kWatcherPasswordBytes = 24;

// GroupID looks a group up by name; nullopt when it does not exist.
std::optional<gid_t> GroupID(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::string Manager::WatcherDSN(std::string_view password) const {
  return base::Format("%s:%s@unix(%s)/", kWatcherUser, password, paths_.Socket);
}

base::Result<std::string> Manager::EnsureWatcherUser(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  // An existing DSN is trusted as it is: re-keying would strand a panel that read it.
  if (auto existing = base::ReadFile(paths_.WatcherDSN)) {
    const std::string_view dsn = base::Trim(*existing);
    if (!dsn.empty()) return std::string(dsn);
  }
  auto random = base::RandomBytes(kWatcherPasswordBytes);
  if (!random) return base::Errorf("mariadb: generate watcher password: %w", random.error());
  auto dsn = CreateWatcherUserLocked(ctx, base::HexEncode(*random));
  if (!dsn) return dsn.error();

  const std::string dir = std::filesystem::path(paths_.WatcherDSN).parent_path();
  if (auto made = base::MkdirAll(dir, 0755); !made)
    return base::Errorf("mariadb: mkdir dsn dir: %w", made.error());
  // Written with its group in place before the rename: the password is never readable by others.
  base::WriteOptions opts{.Mode = 0640};
  if (::geteuid() == 0) {
    opts.UID = 0;
    // Without the group the file stays root's alone; the panel then finds no DSN.
    if (auto gid = GroupID(paths_.WatcherDSNGroup)) opts.GID = *gid;
  }
  if (auto written = base::WriteFileAtomic(paths_.WatcherDSN, *dsn + "\n", opts); !written)
    return base::Errorf("mariadb: write dsn file: %w", written.error());
  return dsn;
}

base::Result<std::string> Manager::CreateWatcherUserLocked(const base::Context& ctx,
                                                           const std::string& password) {
  const std::string account = base::Format("'%s'@'localhost'", kWatcherUser);
  auto pw = conn_.Literal(ctx, password);
  if (!pw) return base::Errorf("mariadb: create watcher user: %w", pw.error());
  if (auto r = conn_.Exec(ctx, "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + *pw); !r)
    return base::Errorf("mariadb: create watcher user: %w", r.error());
  // An account that existed already takes the new password.
  if (auto r = conn_.Exec(ctx, "ALTER USER " + account + " IDENTIFIED BY " + *pw); !r)
    return base::Errorf("mariadb: set watcher password: %w", r.error());
  if (auto r = conn_.Exec(ctx, "GRANT PROCESS ON *.* TO " + account); !r)
    return base::Errorf("mariadb: grant watcher PROCESS: %w", r.error());
  auto version = conn_.Strings(ctx, "SELECT VERSION()");
  const std::string grant =
      ConnectionAdminGrant(version && !version->empty() ? std::string_view(version->front()) : "");
  if (grant != "SUPER") (void)conn_.Exec(ctx, "REVOKE SUPER ON *.* FROM " + account);
  if (auto r = conn_.Exec(ctx, "GRANT " + grant + " ON *.* TO " + account); !r)
    return base::Errorf("mariadb: grant watcher %s: %w", grant, r.error());
  (void)conn_.Exec(ctx, "FLUSH PRIVILEGES");
  return WatcherDSN(password);
}

}  // namespace vestrion::agent::mariadb
