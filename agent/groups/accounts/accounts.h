// The accounts handler group: provisioning, removal, limits and inspection of hosting
// accounts, and the start-up repair of existing accounts' cage files and cage services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/group.h"
#include "agent/host/cage/cage.h"
#include "agent/host/hostprep/settings.h"
#include "agent/host/linuxuser/linuxuser.h"
#include "agent/host/nftacct/nftacct.h"
#include "agent/host/quota/quota.h"
#include "agent/host/slice/slice.h"
#include "agent/host/systemd/systemd.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/types/types.h"

namespace vestrion::agent::accounts {

// Where the account group works on the host; tests point these at a temporary root.
struct Paths {
  std::string CageRoot = "/var/lib/vestrion/cage/skel";
  std::string HomeRoot = "/home";
  slice::DropInDirs SliceDropIns;  // the host's systemd directories unless set
  std::string QuotaMount = "/home";
  // The group the web servers run as: it may pass through the homes to the document roots.
  std::string WebGroup = "www-data";
  // Where Apache keeps each account's logs, in a directory named after the account's user.
  std::string WebLogRoot = "/var/log/apache2/users";
  // The kernel settings the host's inspection reports on.
  hostprep::SettingsPaths KernelSettings;
};

struct Deps {
  base::Logger Logger;
  base::Runner& Runner;       // the managers' programs, run with LC_ALL=C
  base::Runner& PlainRunner;  // nft, usermod and the start-up repair: the agent's environment as it is
  systemd::Manager& Systemd;  // shared with the other groups
  types::HostCPUs CPUs;
  Paths Locations;
  quota::FileStore* QuotaFiles = nullptr;  // null: /etc/projects and /etc/projid
  std::function<bool()> NFTPresent;        // empty: nft on PATH
  // Ends every process running as an account's uid; empty: EndProcessesOf. Tests record the
  // call instead: their uids may be a live account's on a development host.
  std::function<base::Result<void>(uint32_t uid)> EndProcesses;
  // What other groups keep of an account (its databases): removed with the account. Each
  // must outlive the handlers.
  std::vector<AccountData*> Data;
};

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Accounts;

  explicit Handlers(Deps deps);

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher) override;
  // Start runs BackfillCagePasswd.
  void Start(const base::Context& ctx) override { BackfillCagePasswd(ctx); }

  // BackfillCagePasswd closes the homes still in their old, world-passable mode, writes
  // missing cage files and enables and starts the cage services of the members of the hosting
  // group that are not; failures are only logged. Its cost is a few commands for the whole
  // group, plus one for each service it repairs, however many members there are.
  void BackfillCagePasswd(const base::Context& ctx);

  base::Result<rpc::CageStatusResp> CageStatus(const base::Context& ctx, const rpc::CageStatusReq& req);
  base::Result<rpc::CreateAccountResp> CreateAccount(const base::Context& ctx,
                                                     const rpc::CreateAccountReq& req);
  base::Result<rpc::DeleteAccountResp> DeleteAccount(const base::Context& ctx,
                                                     const rpc::DeleteAccountReq& req);
  // EndAccountProcesses ends every process of a suspended account, started before its
  // suspension, that the suspension's other steps leave running.
  base::Result<rpc::EndAccountProcessesResp> EndAccountProcesses(const base::Context& ctx,
                                                                 const rpc::EndAccountProcessesReq& req);
  base::Result<rpc::HostQuotaInspectResp> HostQuotaInspect(const base::Context& ctx,
                                                           const rpc::HostQuotaInspectReq& req);
  base::Result<rpc::QuotaStatusResp> QuotaStatus(const base::Context& ctx, const rpc::QuotaStatusReq& req);
  base::Result<rpc::SetLimitsResp> SetLimits(const base::Context& ctx, const rpc::SetLimitsReq& req);
  base::Result<rpc::WipeAccountHomeResp> WipeAccountHome(const base::Context& ctx,
                                                         const rpc::WipeAccountHomeReq& req);

  // LookupUsername gives the name of the uid's passwd entry, or linuxuser::ErrUserNotFound.
  base::Result<std::string> LookupUsername(const base::Context& ctx, uint32_t uid);

 private:
  // Owner is who holds an account's uid, as a deletion finds it.
  struct Owner {
    enum class Kind { kOurs, kGone, kForeign };
    Kind Holder = Kind::kGone;
    std::string Name;  // the user holding the uid, unless kGone
  };

  std::string HomeOf(uint32_t uid) const;
  base::Result<uint32_t> WebGID() const;
  base::Result<void> MakeHome(uint32_t uid, uint32_t web_gid);
  // ClaimHost checks, before anything is made, that the account's name and uid are its own
  // to take; it answers whether its user exists already. A uid that is another's (user,
  // group or home) is answered with the code the panel moves the account on by.
  base::Result<bool> ClaimHost(const base::Context& ctx, const rpc::CreateAccountReq& req);
  base::Result<Owner> OwnerOf(const base::Context& ctx, const rpc::DeleteAccountReq& req);
  // IsHostingUser reports whether the user was made by the panel or belongs to the hosting group.
  base::Result<bool> IsHostingUser(const base::Context& ctx, const linuxuser::PasswdEntry& user);
  // PurgeLeftHome removes the home of a uid that no user holds any more, when it is the one the
  // account was given: a directory owned by the uid.
  base::Result<void> PurgeLeftHome(uint32_t uid);
  // RemoveWebLogs removes the web servers' log directory of the account's user name.
  base::Result<void> RemoveWebLogs(const std::string& username);
  void RepairHomes();
  // MemberEntries reads the passwd entries of the hosting group's members, a batch of names
  // per getent; a member getent does not know is absent from the answer.
  std::map<std::string, cage::PasswdEntry, std::less<>> MemberEntries(const base::Context& ctx,
                                                                      const std::vector<std::string>& names);
  // UnitsInPlace tells, for each unit, whether it is enabled and running; a unit whose state
  // cannot be read counts as not in place.
  std::vector<bool> UnitsInPlace(const base::Context& ctx, const std::vector<std::string>& units);
  base::Result<std::string> PasswdLine(const base::Context& ctx, uint32_t uid);
  // Getent answers the entry of key in the database db; nullopt when there is none.
  base::Result<std::optional<std::string>> Getent(const base::Context& ctx, std::string_view db,
                                                  const std::string& key);
  // InHostingGroup reports whether the user (primary group gid) belongs to the hosting group.
  base::Result<bool> InHostingGroup(const base::Context& ctx, std::string_view name, std::string_view gid);

  base::Logger logger_;
  std::string cage_root_;
  std::string home_root_;
  hostprep::SettingsPaths kernel_settings_;
  std::string web_group_;
  std::string web_log_root_;
  base::Runner& runner_;
  base::Runner& plain_runner_;
  types::HostCPUs cpus_;
  linuxuser::Manager users_;
  systemd::Manager& systemd_;
  slice::Manager slice_;
  quota::Manager quota_;
  nftacct::Manager nft_;
  std::function<base::Result<void>(uint32_t uid)> end_processes_;
  std::vector<AccountData*> data_;
};

// NewGroup builds the group for the main routine's list, on the host's real paths; data is
// what other groups keep of an account, removed with it.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps, std::vector<AccountData*> data = {});

// Unit names of an account.
std::string CagedUnit(uint32_t uid);

}  // namespace vestrion::agent::accounts
