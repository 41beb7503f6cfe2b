// Accounts' crontabs. The panel holds an account's cron entries and sends the whole list on
// every change; the agent renders the account's crontab from it and puts it in the cron
// daemon's spool, owned by the account, group crontab, mode 0600. The file is the system's
// alone: each apply replaces it, and an unchanged text is not written at all. Its shell is the
// cage's entry, so that every job runs in the account's cage, as its SSH sessions do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/group.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_cron.h"

namespace vestrion::agent::cron {

inline constexpr std::string_view kDefaultCrontabsDir = "/var/spool/cron/crontabs";
inline constexpr std::string_view kDefaultGroupName = "crontab";

// Entry is one crontab entry.
struct Entry {
  int64_t ID = 0;
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string PHPVersion;  // when set, a command whose first word is "php" runs this version
};

// Render gives the crontab text of entries: the managed header (the cage's entry as the
// shell), then each entry.
std::string Render(const std::vector<Entry>& entries);
// RewritePHPCommand points a command whose first word is "php" at the version's binary.
std::string RewritePHPCommand(std::string_view command, std::string_view php_version);
// SanitizeLine drops NUL, CR and LF, so a value stays on its line; invalid UTF-8 becomes U+FFFD.
std::string SanitizeLine(std::string_view text);

// UIDLookup gives the uid of a login name, or nullopt when there is no such user.
using UIDLookup = std::function<base::Result<std::optional<uid_t>>(const std::string& name)>;
// GIDLookup gives the id of a group by name.
using GIDLookup = std::function<base::Result<gid_t>(const std::string& name)>;

struct Options {
  std::string CrontabsDir;  // empty: the cron daemon's spool
  std::string GroupName;    // empty: "crontab"
  bool SkipChown = false;   // tests that do not run as root
  UIDLookup LookupUID;      // empty: the system's user database
  GIDLookup LookupGID;      // empty: the system's group database
};

class Manager {
 public:
  explicit Manager(Options opts = {});

  // Apply validates the entries and puts the account's crontab in place; an empty list
  // removes it. A text equal to the file on disk is not written again.
  base::Result<void> Apply(uint32_t uid, const std::string& username, const std::vector<Entry>& entries);
  // Clear removes the account's crontab; a missing one is fine.
  base::Result<void> Clear(uint32_t uid, const std::string& username);
  // Read gives the crontab's text; empty when there is none.
  base::Result<std::string> Read(const std::string& username);
  // RemoveOwnedBy removes every crontab owned by uid, whatever its name: an account being
  // deleted may have lost its login name already.
  base::Result<void> RemoveOwnedBy(uint32_t uid);

  const std::string& CrontabsDir() const { return dir_; }

 private:
  base::Result<std::string> PathOf(const std::string& username) const;
  base::Result<void> CheckOwner(uint32_t uid, const std::string& username) const;
  base::Result<gid_t> GID();
  base::Result<void> EnsureDir() const;
  base::Result<void> Install(uint32_t uid, const std::string& username, const std::string& path,
                             std::string_view text);
  void TouchDir() const;

  std::string dir_;
  std::string group_;
  bool skip_chown_;
  UIDLookup lookup_uid_;
  GIDLookup lookup_gid_;

  // The group is looked up once; its outcome, a failure included, holds until restart.
  std::once_flag gid_once_;
  gid_t cached_gid_ = 0;
  base::Error cached_gid_err_;
};

// Handlers serve the Cron group's methods; an account's deletion removes its crontab.
class Handlers final : public HandlerGroup, public AccountData {
 public:
  using Group = rpc::group::Cron;

  Handlers(base::Logger logger, Options opts = {}) : logger_(std::move(logger)), m_(std::move(opts)) {}

  void Register(Dispatcher& dispatcher) override;
  base::Result<void> RemoveAccountData(const base::Context& ctx, uint32_t uid) override;

  base::Result<rpc::CronApplyResp> CronApply(const base::Context& ctx, const rpc::CronApplyReq& req);
  base::Result<rpc::CronClearResp> CronClear(const base::Context& ctx, const rpc::CronClearReq& req);
  base::Result<rpc::CronReadResp> CronRead(const base::Context& ctx, const rpc::CronReadReq& req);

  Manager& manager() { return m_; }

 private:
  base::Logger logger_;
  Manager m_;
};

// NewGroup builds the group for the main routine's list, on the host's spool.
std::unique_ptr<Handlers> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::cron
