/*
 * Carries out the agent's operations on hosting accounts, which are addressed by uid: the home
 * path, the caged unit's name and the fallback user name are all computed from that number.
 * Creation claims the name and uid first and then builds home, quota, slice, counter, passwd entry
 * and unit; deletion first settles who holds the uid, then takes the pieces down and gathers the
 * errors. The handlers share the roots, runners and helper objects set up by the constructor.
 * BackfillCagePasswd stands apart from the requests: it brings accounts already on the host up to
 * date and logs failures instead of returning them.
 */
#include "agent/groups/accounts/accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <system_error>

#include "agent/groups/accounts/processes.h"
#include "agent/groups/ssh/group.h"
#include "agent/host/cage/cage.h"
#include "agent/host/hometree/hometree.h"
#include "agent/host/hostprep/inspect.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/envelope.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::accounts {
namespace {

// kBackfillBatch bounds the names or units one start-up command is given, keeping its
// argument list far below the kernel's limit on hosts with many accounts.
constexpr size_t kBackfillBatch = 1024;

// RefuseSystemUID keeps requests away from the system's own users.
base::Error RefuseSystemUID(std::string_view op, uint32_t uid) {
  // An empty Error counts as false, so callers can test and return the result in one if statement.
  // The first hosting uid itself passes.
  if (uid >= types::kFirstHostingUID) return {};
  return base::Errorf("%s: refusing uid %d (hosting accounts start at %d)", op, uid, types::kFirstHostingUID);
}

// Empty fields are kept, so "a::b" gives "a", "" and "b", and field positions in passwd and group
// lines stay right. Empty text gives one empty field, which makes front() on the result valid. The
// views point into text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// Without this, splitting command output by line would end in an extra empty line, and the line
// count that UnitsInPlace compares would be off by one.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

// This is also the directory name of the account's home, so uid 20001 gives "u20001" in both
// places; RepairHomes relies on that match.
std::string FallbackName(uint32_t uid) {
  return base::Format("u%d", uid);
}

// Text without a line feed is returned whole, since substr then runs to the end.
std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// ValidateShell keeps the cage entry one well-formed passwd line: the shell is its last
// field, so a ":" or a line feed would add fields or whole entries.
base::Error ValidateShell(std::string_view shell) {
  // The bytes are compared unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be
  // negative and pass for a control character.
  const bool control = std::any_of(shell.begin(), shell.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  // An empty shell fails here, so CreateAccount calls this only when the request names one.
  if (shell.starts_with('/') && !control && shell.find(':') == std::string_view::npos) return {};
  return base::Errorf("shell %q must be an absolute path without \":\" or control characters", shell);
}

}  // namespace

std::string CagedUnit(uint32_t uid) {
  return base::Format("vestrion-caged@%d.service", uid);
}

// The AccountData objects are held by plain pointer and called on each deletion, so they must
// outlive the group.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps, std::vector<AccountData*> data) {
  return std::make_unique<Handlers>(Deps{.Logger = deps.Logger,
                                         .Runner = deps.Runner,
                                         .PlainRunner = deps.PlainRunner,
                                         .Systemd = deps.Systemd,
                                         .CPUs = deps.CPUs,
                                         .Locations = {},
                                         .Data = std::move(data)});
}

// Runner, PlainRunner, Systemd and CPUs each serve several members and so are passed on without a
// move, while each location is moved once into its single user. Without an EndProcesses function
// in deps, EndProcessesOf is used.
Handlers::Handlers(Deps deps)
    : logger_(std::move(deps.Logger)),
      cage_root_(std::move(deps.Locations.CageRoot)),
      home_root_(std::move(deps.Locations.HomeRoot)),
      kernel_settings_(std::move(deps.Locations.KernelSettings)),
      web_group_(std::move(deps.Locations.WebGroup)),
      web_log_root_(std::move(deps.Locations.WebLogRoot)),
      runner_(deps.Runner),
      plain_runner_(deps.PlainRunner),
      cpus_(deps.CPUs),
      users_(deps.Runner),
      systemd_(deps.Systemd),
      slice_(deps.Systemd, std::move(deps.Locations.SliceDropIns), deps.CPUs),
      quota_(deps.Runner, std::move(deps.Locations.QuotaMount), deps.QuotaFiles),
      nft_(deps.PlainRunner, std::move(deps.NFTPresent)),
      end_processes_(deps.EndProcesses ? std::move(deps.EndProcesses) : EndProcessesOf),
      data_(std::move(deps.Data)) {}

void Handlers::Register(Dispatcher& d) {
  // The operation names the answer to params that do not decode, as each error text here does.
  d.Register<&Handlers::CageStatus>(*this, "cage_status");
  d.Register<&Handlers::CreateAccount>(*this, "create");
  d.Register<&Handlers::DeleteAccount>(*this, "delete");
  d.Register<&Handlers::EndAccountProcesses>(*this, "end_processes");
  // The handler reads nothing from its request, so this registration passes IgnoreParams where the
  // others give an operation name.
  d.Register<&Handlers::HostQuotaInspect>(*this, IgnoreParams{});
  d.Register<&Handlers::QuotaStatus>(*this, "quota_status");
  d.Register<&Handlers::SetLimits>(*this, "set_limits");
  d.Register<&Handlers::WipeAccountHome>(*this, "wipe_home");
}

// The path comes from the uid alone, with no look at the passwd database; WipeAccountHome compares
// the two before it deletes anything.
std::string Handlers::HomeOf(uint32_t uid) const {
  return base::Format("%s/u%d", home_root_, uid);
}

base::Result<uint32_t> Handlers::WebGID() const {
  return hometree::GroupID(web_group_);
}

// A repeated creation comes through here again for a home that already stands, so both steps have
// to accept an existing directory.
base::Result<void> Handlers::MakeHome(uint32_t uid, uint32_t web_gid) {
  const std::string home = HomeOf(uid);
  if (auto r = base::MkdirAll(home, hometree::kHomeMode); !r)
    return base::Errorf("create: mkdir home: %w", r.error());
  // Also when the home existed already: only the account and the web servers may enter it.
  if (auto r = hometree::SecureHome(home, uid, web_gid); !r)
    return base::Errorf("create: home: %w", r.error());
  return {};
}

// Tells a fresh creation from a resumed one: true means the user is already ours and AddUser must
// be skipped, false means name, uid and home path are free. A conflict carries the uid-taken
// answer code, so the caller can tell it from other failures.
base::Result<bool> Handlers::ClaimHost(const base::Context& ctx, const rpc::CreateAccountReq& req) {
  auto uid_taken = [](base::Error err) { return rpc::WithAnswerCode(std::string(rpc::kCodeUIDTaken), err); };
  auto ours = users_.CheckClaim(ctx, req.Username, req.UID);
  if (!ours) {
    if (ours.error().Is(linuxuser::ErrUIDTaken)) return uid_taken(ours.error());
    return ours.error();
  }
  if (*ours) return true;  // an earlier run made the user: it goes on where that one stopped
  // A home without its user is someone else's leftover, which the account must not inherit.
  const std::string home = HomeOf(req.UID);
  struct stat st {};
  // lstat looks at the path itself, so even a dangling symbolic link in the home's place counts as
  // an existing home.
  if (::lstat(home.c_str(), &st) == 0) {
    return uid_taken(base::Errorf("%w: home %s already exists", linuxuser::ErrUIDTaken, home));
  }
  // Only ENOENT shows that the path is free. Any other error leaves the question open, and the
  // claim fails.
  if (errno != ENOENT) return base::Errorf("create: %w", base::PathError("stat", home, errno));
  return false;
}

// Nothing is rolled back when a step fails. The request can be sent again instead: ClaimHost then
// recognises the user, AddUser is skipped and the later steps run once more, so a step added here
// must bear repetition. The request's own values are checked before the host is touched.
base::Result<rpc::CreateAccountResp> Handlers::CreateAccount(const base::Context& ctx,
                                                             const rpc::CreateAccountReq& req) {
  if (req.Username.empty() || req.UID == 0) return base::New("create: username and uid are required");
  if (base::Error e = RefuseSystemUID("create", req.UID)) return e;
  // The name ends up as the last argument of useradd: one starting with "-" would be an option.
  if (base::Error e = types::ValidateUsername(req.Username)) return base::Errorf("create: %w", e);
  // An empty shell is valid and becomes /bin/bash in the cage entry below.
  if (!req.Shell.empty()) {
    if (base::Error e = ValidateShell(req.Shell)) return base::Errorf("create: bad params: %w", e);
  }
  if (base::Error e = req.Limits.Validate(cpus_)) return base::Errorf("create: %w", e);

  const uint32_t uid = req.UID;
  const std::string home = HomeOf(uid);
  auto exists = ClaimHost(ctx, req);
  if (!exists) return exists.error();
  // Looked up before the user is added, so that a host without the web servers' group fails here
  // and leaves no half-made account.
  auto web_gid = WebGID();
  if (!web_gid) return base::Errorf("create: %w", web_gid.error());
  if (auto r = cage::Ensure(cage_root_); !r) return r.error();
  if (!*exists) {
    // The uid can still be taken between ClaimHost's look and this call, so the conflict gets the
    // same answer code here as there.
    if (auto r = users_.AddUser(ctx, req.Username, uid); !r) {
      if (r.error().Is(linuxuser::ErrUIDTaken))
        return rpc::WithAnswerCode(std::string(rpc::kCodeUIDTaken), r.error());
      return r.error();
    }
  }
  // From here on the steps run for new and resumed accounts alike.
  if (auto r = MakeHome(uid, *web_gid); !r) return r.error();
  if (auto r = quota_.Apply(ctx, uid, req.Limits.DiskQuotaBytes, req.Limits.InodeQuota); !r) return r.error();
  if (auto r = slice_.Apply(ctx, uid, req.Limits); !r) return r.error();
  // A host without the counting table does not count; on one that counts, an account
  // without its counter would go uncounted unnoticed, so the step fails and a retry adds it.
  if (auto r = nft_.AddCounter(ctx, uid); !r) {
    // Only the missing table is let pass with a warning; other counter errors end the request.
    if (!r.error().Is(nftacct::ErrNoTable)) return base::Errorf("create: %w", r.error());
    logger_.Warn("nftacct: no counting table; account not counted", {{"uid", uid}, {"err", r.error()}});
  }
  // The account's group has the same number as its uid, hence the equal UID and GID.
  const cage::PasswdEntry entry{.Username = req.Username,
                                .UID = uid,
                                .GID = uid,
                                .GECOS = "",
                                .Home = home,
                                .Shell = req.Shell.empty() ? "/bin/bash" : req.Shell};
  // The passwd entry is written before the unit is started, an order that BackfillCagePasswd keeps
  // as well.
  if (auto r = cage::WritePasswd(cage_root_, entry); !r) return r.error();
  if (auto r = systemd_.EnableNow(ctx, CagedUnit(uid)); !r) return r.error();
  // The group exists once the SSH jail is installed; until then SSH access simply waits.
  if (auto r = ssh::AddUserToGroup(ctx, plain_runner_, req.Username); !r) {
    logger_.Warn("ssh: add user to vestrion-users failed (non-fatal)",
                 {{"user", req.Username}, {"err", r.error()}});
  }
  logger_.Info("account created", {{"username", req.Username}, {"uid", uid}, {"home", home}});
  return rpc::CreateAccountResp{
      .UID = uid, .HomeDir = home, .SliceUnit = slice::UnitName(uid), .CagedUnit = CagedUnit(uid)};
}

// Three cases run through this method: the uid is held by the account's own user, by a foreign
// user, or by nobody. With no holder the removal still runs, so that a repeat can finish after the
// user itself has gone; just the user deletion is left out and the home is checked more closely.
base::Result<rpc::DeleteAccountResp> Handlers::DeleteAccount(const base::Context& ctx,
                                                             const rpc::DeleteAccountReq& req) {
  if (req.UID == 0) return base::New("delete: uid is required");
  if (base::Error e = RefuseSystemUID("delete", req.UID)) return e;

  const uint32_t uid = req.UID;
  // Decided before anything is removed: whatever carries the uid's number belongs to the
  // user holding it, which is not always the account's.
  auto owner = OwnerOf(ctx, req);
  // When the holder cannot be determined, the request fails with nothing removed.
  if (!owner) return owner.error();
  if (owner->Holder == Owner::Kind::kForeign) {
    // The account never got the uid (its creation stopped there): nothing on the host is its.
    logger_.Warn("delete: uid held by another user; nothing removed",
                 {{"uid", uid}, {"user", owner->Name}, {"username", req.Username}});
    return rpc::DeleteAccountResp{};
  }
  const std::string unit = CagedUnit(uid);
  std::vector<base::Error> errs;
  // Collects a failure without returning, so one broken step does not keep the next from running.
  // The joined errors are returned at the end.
  auto step = [&](base::Result<void> r) {
    if (!r) errs.push_back(r.error());
  };
  // Every step runs whatever the others did, so a repeated request finishes a partial removal.
  step(systemd_.Stop(ctx, unit));
  step(systemd_.Disable(ctx, unit));
  // What still runs as the uid (a daemon the tenant left, a cron job's script) would outlive
  // its user, unlimited once the slice's drop-ins are gone.
  step(end_processes_(uid));
  step(slice_.Remove(ctx, uid));
  step(quota_.Remove(ctx, uid));
  step(nft_.RemoveCounter(ctx, uid));
  step(cage::RemovePasswd(cage_root_, uid));
  // Its databases carry the uid in their names: left behind, they would be a later account's.
  for (AccountData* data : data_) step(data->RemoveAccountData(ctx, uid));
  // The name comes from the passwd database and not from the request, which may have left it
  // empty.
  if (owner->Holder == Owner::Kind::kOurs) step(users_.DeleteUser(ctx, owner->Name));
  if (req.Purge) {
    const std::string home = HomeOf(uid);
    // While the user was ours, OwnerOf has already vouched for the uid. With the user gone,
    // PurgeLeftHome judges the directory by its owner instead.
    auto removed = owner->Holder == Owner::Kind::kOurs ? hometree::RemoveAll(home) : PurgeLeftHome(uid);
    if (!removed) errs.push_back(base::Errorf("delete: remove home %s: %w", home, removed.error()));
    // The user's web logs go with its files; a user that is gone already is known by the
    // name the panel gives.
    const std::string name = owner->Holder == Owner::Kind::kOurs ? owner->Name : req.Username;
    // ValidateUsername returns an error for a bad name, so the negation means the name is valid.
    // The name becomes a path component in RemoveWebLogs, and an empty one would point at the root
    // of all web logs.
    if (!name.empty() && !types::ValidateUsername(name)) step(RemoveWebLogs(name));
  }
  // Logged after failures too; the errs field tells how many steps failed.
  logger_.Info("account deleted", {{"uid", uid}, {"purge", req.Purge}, {"errs", errs.size()}});
  if (errs.empty()) return rpc::DeleteAccountResp{};
  return base::Join(errs);
}

// Decides whose number the uid is. A request for "shop" whose uid belongs to "blog" gives
// kForeign, which DeleteAccount answers as success without removing anything. A holder that
// matches but does not look like a hosting account gives an error, and so does a doubtful one when
// the request has no name.
base::Result<Handlers::Owner> Handlers::OwnerOf(const base::Context& ctx, const rpc::DeleteAccountReq& req) {
  const uint32_t uid = req.UID;
  auto holder = users_.UserOfUID(ctx, uid);
  if (!holder) return base::Errorf("delete: look up uid %d: %w", uid, holder.error());
  // No user has the uid, so there is no name to return.
  if (!*holder) return Owner{};
  const linuxuser::PasswdEntry& user = **holder;
  if (!req.Username.empty()) {
    if (user.Name != req.Username) return Owner{.Holder = Owner::Kind::kForeign, .Name = user.Name};
  } else if (types::ValidateUsername(user.Name) || user.Home != linuxuser::HomeFor(uid)) {
    // Without the account's name only a user made the panel's way for this uid may go.
    return base::Errorf("delete: refusing uid %d: user %s was not made for it (home %s)", uid, user.Name,
                        user.Home);
  }
  // A matching name is not enough: the user must also bear the hosting mark, so that a system user
  // of the same name and number is not deleted.
  auto hosting = IsHostingUser(ctx, user);
  if (!hosting) return hosting.error();
  if (!*hosting)
    return base::Errorf("delete: refusing uid %d: user %s is not a hosting account", uid, user.Name);
  return Owner{.Holder = Owner::Kind::kOurs, .Name = user.Name};
}

// The comment field may hold several comma-separated parts, and the first one is compared. The
// group lookup, which runs a command, is needed only when that does not match.
base::Result<bool> Handlers::IsHostingUser(const base::Context& ctx, const linuxuser::PasswdEntry& user) {
  // useradd gave every hosting user the comment; members of the hosting group count too.
  if (Split(user.Gecos, ',').front() == linuxuser::kComment) return true;
  // The gid goes along as text because it is compared with a field of the group line.
  auto member = InHostingGroup(ctx, user.Name, std::to_string(user.GID));
  if (!member) return base::Errorf("delete: look up group %s: %w", ssh::kHostingGroup, member.error());
  return *member;
}

// With the user gone, the directory's numeric owner is the remaining sign of whose home it was.
base::Result<void> Handlers::PurgeLeftHome(uint32_t uid) {
  const std::string home = HomeOf(uid);
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0) {
    // A home that is already gone counts as removed, so a repeated deletion succeeds.
    if (errno == ENOENT) return {};
    return base::PathError("stat", home, errno);
  }
  // Because lstat does not follow links, a symbolic link fails the directory test and stays in
  // place. Leaving something behind is reported as success, with a warning in the log.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    logger_.Warn("delete: home left in place: not the account's", {{"uid", uid}, {"home", home}});
    return {};
  }
  return hometree::RemoveAll(home);
}

// The caller must pass a non-empty, validated name, since it is joined to the log root as it
// stands and the whole tree below is removed.
base::Result<void> Handlers::RemoveWebLogs(const std::string& username) {
  const std::string dir = web_log_root_ + "/" + username;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // follows no link; a missing directory is no error
  if (ec) return base::Errorf("delete: remove web logs %s: %w", dir, base::SysError(ec.value()));
  return {};
}

// The slice is changed before the quota. If the quota step fails, the new slice limits stay in
// force, and sending the same request again applies both.
base::Result<rpc::SetLimitsResp> Handlers::SetLimits(const base::Context& ctx, const rpc::SetLimitsReq& req) {
  if (base::Error e = RefuseSystemUID("set_limits", req.UID)) return e;
  if (base::Error e = req.Limits.Validate(cpus_)) return base::Errorf("set_limits: %w", e);
  if (auto r = slice_.Apply(ctx, req.UID, req.Limits); !r) return r.error();
  if (auto r = quota_.Apply(ctx, req.UID, req.Limits.DiskQuotaBytes, req.Limits.InodeQuota); !r)
    return r.error();
  return rpc::SetLimitsResp{};
}

// The figures are handed on as quota_ reports them, with no conversion of units.
base::Result<rpc::QuotaStatusResp> Handlers::QuotaStatus(const base::Context& ctx,
                                                         const rpc::QuotaStatusReq& req) {
  auto usage = quota_.Status(ctx, req.UID);
  if (!usage) return usage.error();
  return rpc::QuotaStatusResp{.BlocksUsed = usage->BlocksUsed,
                              .BlocksHard = usage->BlocksHard,
                              .InodesUsed = usage->InodesUsed,
                              .InodesHard = usage->InodesHard};
}

// Problems are answered inside the response and not as an error, so the caller still gets whatever
// could be found out.
base::Result<rpc::HostQuotaInspectResp> Handlers::HostQuotaInspect(const base::Context& ctx,
                                                                   const rpc::HostQuotaInspectReq& /*req*/) {
  // Read afresh on each look: a setting changed since the agent's start shows at once.
  std::vector<std::string> unsafe = hostprep::CheckSettings(kernel_settings_).Problems;
  auto in = hostprep::InspectHomeWith(ctx, runner_, home_root_);
  // The unsafe settings were collected beforehand and are returned even when the home file system
  // cannot be inspected.
  if (!in)
    return rpc::HostQuotaInspectResp{.Hint = "could not inspect /home: " + in.error().Message(),
                                     .UnsafeSettings = std::move(unsafe)};
  // A failed lookup yields an empty list in the response.
  auto untagged = hostprep::UntaggedUIDs(quota_, home_root_);
  auto report = hostprep::DoctorReport(ctx, runner_, quota_, home_root_);
  return rpc::HostQuotaInspectResp{.PQuotaActive = in->PquotaActive,
                                   .FSType = in->FSType,
                                   .MountSource = in->MountSource,
                                   .IsSeparateMount = in->IsSeparate,
                                   .LoopBacked = in->LoopBacked,
                                   .UntaggedUIDs = untagged ? *untagged : std::vector<uint32_t>{},
                                   .Hint = std::move(report.first),
                                   .UnsafeSettings = std::move(unsafe)};
}

// Each part is checked on its own and reported as a flag, so one broken part does not hide the
// state of the others.
base::Result<rpc::CageStatusResp> Handlers::CageStatus(const base::Context& ctx,
                                                       const rpc::CageStatusReq& req) {
  const uint32_t uid = req.UID;
  // A failed name lookup does not end the status request: the passwd check then runs with the name
  // "u" plus the uid.
  auto name = LookupUsername(ctx, uid);
  return rpc::CageStatusResp{.SkeletonOK = cage::CheckSkeleton(cage_root_),
                             .PasswdOK = cage::CheckPasswd(cage_root_, uid, name ? *name : FallbackName(uid)),
                             .SliceActive = slice_.IsActive(ctx, uid),
                             .CagedActive = systemd_.IsActive(ctx, CagedUnit(uid)),
                             .QuotaApplied = quota_.CheckApplied(uid)};
}

// Uses the same function as deletion but leaves the account itself in place. The uid checks matter
// here because everything running under the number is ended.
base::Result<rpc::EndAccountProcessesResp> Handlers::EndAccountProcesses(
    const base::Context& /*ctx*/, const rpc::EndAccountProcessesReq& req) {
  if (req.UID == 0) return base::New("end_processes: uid is required");
  if (base::Error e = RefuseSystemUID("end_processes", req.UID)) return e;
  if (auto r = end_processes_(req.UID); !r) return base::Errorf("end_processes: %w", r.error());
  logger_.Info("account processes ended", {{"uid", req.UID}});
  return rpc::EndAccountProcessesResp{};
}

// Empties the home but keeps the directory itself. It goes ahead only when the uid has a passwd
// entry whose home is exactly the path computed from the uid.
base::Result<rpc::WipeAccountHomeResp> Handlers::WipeAccountHome(const base::Context& ctx,
                                                                 const rpc::WipeAccountHomeReq& req) {
  const uint32_t uid = req.UID;
  if (uid == 0) return base::New("wipe_home: refusing uid 0");
  if (base::Error e = RefuseSystemUID("wipe_home", uid)) return e;
  auto line = PasswdLine(ctx, uid);
  if (!line) return base::Errorf("wipe_home: passwd lookup %s: %w", std::to_string(uid), line.error());
  const auto fields = Split(*line, ':');
  // In a passwd line the home is the sixth field, index 5. A shorter line gives an empty string,
  // which cannot equal the expected path and is refused below.
  const std::string entry_home = fields.size() >= 6 ? std::string(fields[5]) : std::string();
  const std::string home = HomeOf(uid);
  if (entry_home != home) {
    return base::Errorf("wipe_home: passwd home %q does not match expected %q (refusing)", entry_home, home);
  }
  // O_NOFOLLOW refuses a symbolic link in the home's place. The removals then go through this
  // descriptor, so renaming the directory meanwhile cannot turn them to another one.
  base::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_fd) return base::Errorf("wipe_home: read %s: %w", home, base::PathError("open", home, errno));
  // The names are read completely before the first removal, so deleting does not disturb the
  // listing. Entries created later are not covered.
  auto names = hometree::ReadDirNames(home_fd.get());
  if (!names) return base::Errorf("wipe_home: read %s: %w", home, names.error());
  int64_t removed = 0;
  for (const std::string& name : *names) {
    const std::string path = home + "/" + name;
    // Each name must be a single component below the open directory; ".." or a name with a slash
    // would lead out of it. The joined path serves for messages.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      return base::Errorf("wipe_home: refusing to delete %q (outside %s)", path, home);
    }
    // The first failure ends the wipe. What was removed before stays removed, and a repeat carries
    // on with the rest.
    if (auto r = hometree::RemoveAt(home_fd.get(), name, path); !r)
      return base::Errorf("wipe_home: remove %s: %w", path, r.error());
    // Counts entries directly in the home: a directory with a hundred files in it adds one.
    ++removed;
  }
  logger_.Info("wipe_home: cleared", {{"uid", uid}, {"home", home}, {"removed", removed}});
  return rpc::WipeAccountHomeResp{.HomeDir = home, .Removed = removed};
}

// There are three outcomes: an error when the lookup failed, an empty optional when the entry does
// not exist, and otherwise the text without its final line feeds. Callers need the difference,
// since a missing group is normal while a failed lookup proves nothing.
base::Result<std::optional<std::string>> Handlers::Getent(const base::Context& ctx, std::string_view db,
                                                          const std::string& key) {
  auto run = runner_.Run(ctx, {.Argv = {"getent", std::string(db), key}});
  if (!run) return run.error();
  if (run->ExitCode == 2) return std::optional<std::string>();  // no such entry
  if (base::Error e = run->ExitErr())
    return base::CommandError(base::Format("getent %s %s", db, key), e, run->StderrData);
  return std::optional<std::string>(TrimTrailingNewlines(run->StdoutData));
}

// Turns a missing entry into an error, as the caller cannot go on without the line.
base::Result<std::string> Handlers::PasswdLine(const base::Context& ctx, uint32_t uid) {
  const std::string uid_text = std::to_string(uid);
  auto line = Getent(ctx, "passwd", uid_text);
  if (!line) return line.error();
  if (!*line) return base::Errorf("user: unknown userid %s", uid_text);
  return std::move(**line);
}

// Membership has two forms: the group is the user's primary one, or the user is in its member
// list. With "grp:x:990:shop,blog", gid "990" matches, and so does the name "blog". Both are
// needed because primary members are usually not listed.
base::Result<bool> Handlers::InHostingGroup(const base::Context& ctx, std::string_view name,
                                            std::string_view gid) {
  auto line = Getent(ctx, "group", std::string(ssh::kHostingGroup));
  if (!line) return line.error();
  if (!*line) return false;  // the SSH jail is not installed yet
  const auto f = Split(FirstLine(**line), ':');
  if (f.size() < 4) return base::Errorf("malformed group line %q", **line);
  if (f[2] == gid) return true;
  // An empty member list splits into one empty string, which matches no real name.
  return std::ranges::any_of(Split(f[3], ','), [&](std::string_view m) { return base::Trim(m) == name; });
}

// Folds every failure into "user not found", unlike PasswdLine, because its caller has a fallback
// name and needs no cause.
base::Result<std::string> Handlers::LookupUsername(const base::Context& ctx, uint32_t uid) {
  auto run = runner_.Run(ctx, {.Argv = {"getent", "passwd", std::to_string(uid)}});
  if (!run || !run->Success() || run->StdoutData.empty()) return linuxuser::ErrUserNotFound;
  const auto colon = run->StdoutData.find(':');
  if (colon == std::string::npos) return linuxuser::ErrUserNotFound;
  return run->StdoutData.substr(0, colon);
}

// Goes through the directories under the home root and tightens those that still have the old
// mode. One home that fails is logged and the next is tried.
void Handlers::RepairHomes() {
  auto web_gid = WebGID();
  if (!web_gid) {
    logger_.Warn("backfill: homes left as they are", {{"err", web_gid.error()}});
    return;
  }
  base::UniqueFd root(::open(home_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return;  // no homes yet
  auto names = hometree::ReadDirNames(root.get());
  if (!names) {
    logger_.Warn("backfill: read homes", {{"dir", home_root_}, {"err", names.error()}});
    return;
  }
  int secured = 0;
  for (const std::string& name : *names) {
    // A name without the "u" gets a syntax error as its result, so the check below handles it like
    // a bad number.
    const auto uid = name.starts_with('u') ? base::ParseInt<uint32_t>(std::string_view(name).substr(1))
                                           : base::Result<uint32_t>(base::ErrSyntax);
    // Rebuilding the name from the number accepts just the one canonical spelling: if "u020001"
    // parses as 20001, it still differs from "u20001" and is skipped.
    if (!uid || *uid < types::kFirstHostingUID || name != FallbackName(*uid)) continue;
    struct stat st {};
    // The entry itself is examined and not a link's target, so a symbolic link fails the directory
    // test that follows.
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only the mode that earlier versions gave every home, which let any user pass; a mode
    // the account chose itself stays.
    if (!S_ISDIR(st.st_mode) || st.st_uid != *uid || (st.st_mode & 07777) != 0701) continue;
    if (auto r = hometree::SecureHome(HomeOf(*uid), *uid, *web_gid); !r) {
      logger_.Warn("backfill: secure home", {{"uid", *uid}, {"err", r.error()}});
      continue;
    }
    ++secured;
  }
  if (secured > 0) logger_.Info("backfill: homes closed to other accounts", {{"count", secured}});
}

// Names without a usable passwd line are simply absent from the map, and the caller reports them.
// A failed batch costs its own names and no others.
std::map<std::string, cage::PasswdEntry, std::less<>> Handlers::MemberEntries(
    const base::Context& ctx, const std::vector<std::string>& names) {
  std::map<std::string, cage::PasswdEntry, std::less<>> out;
  // With 2500 names the batches start at 0, 1024 and 2048 and hold 1024, 1024 and 452.
  for (size_t at = 0; at < names.size(); at += kBackfillBatch) {
    base::Command cmd{.Argv = {"getent", "passwd"}};
    const auto batch = std::span(names).subspan(at, std::min(kBackfillBatch, names.size() - at));
    cmd.Argv.insert(cmd.Argv.end(), batch.begin(), batch.end());
    auto pw = plain_runner_.Run(ctx, cmd);
    // Exit status 2: some names are unknown; the others are answered all the same.
    const base::Error pw_err = !pw ? pw.error() : pw->ExitCode == 2 ? base::Error() : pw->ExitErr();
    if (pw_err) {
      logger_.Warn("backfill: getent passwd",
                   {{"users", static_cast<int64_t>(batch.size())}, {"err", pw_err}});
      continue;
    }
    for (std::string_view line : Split(TrimTrailingNewlines(pw->StdoutData), '\n')) {
      const auto f = Split(line, ':');
      // This also drops the single empty line that Split gives when getent printed nothing.
      if (f.size() < 7) continue;
      const auto uid = base::ParseInt<uint32_t>(f[2]);
      const auto gid = base::ParseInt<uint32_t>(f[3]);
      if (!uid || !gid) continue;
      std::string shell(f[6]);
      // The entry is for the cage, so a host shell that bars logins, or none at all, becomes
      // /bin/bash, the default CreateAccount uses too.
      if (shell.empty() || shell.ends_with("/nologin") || shell.ends_with("/false")) shell = "/bin/bash";
      const std::string name(f[0]);
      out.insert_or_assign(name, cage::PasswdEntry{.Username = name,
                                                   .UID = *uid,
                                                   .GID = *gid,
                                                   .GECOS = "",
                                                   .Home = std::string(f[5]),
                                                   .Shell = std::move(shell)});
    }
  }
  return out;
}

// The result has one flag per unit at the same index. Doubt counts as false, since the caller then
// just enables the unit once more.
std::vector<bool> Handlers::UnitsInPlace(const base::Context& ctx, const std::vector<std::string>& units) {
  std::vector<bool> out(units.size(), false);
  // Each query prints one line per unit, in order, whatever its exit status says about the
  // whole; an answer of another length is not read.
  const auto query = [&](std::string_view verb, std::span<const std::string> batch,
                         std::initializer_list<std::string_view> good) {
    base::Command cmd{.Argv = {"systemctl", std::string(verb)}};
    cmd.Argv.insert(cmd.Argv.end(), batch.begin(), batch.end());
    auto run = plain_runner_.Run(ctx, cmd);
    std::vector<bool> ok(batch.size(), false);
    if (!run) return ok;
    const auto lines = Split(TrimTrailingNewlines(run->StdoutData), '\n');
    // Lines are matched to units by position, so with two lines for three units an answer could be
    // credited to the wrong one. The whole batch then counts as not in place.
    if (lines.size() != batch.size()) return ok;
    for (size_t i = 0; i < lines.size(); ++i) {
      ok[i] = std::ranges::find(good, base::Trim(lines[i])) != good.end();
    }
    return ok;
  };
  for (size_t at = 0; at < units.size(); at += kBackfillBatch) {
    const auto batch = std::span(units).subspan(at, std::min(kBackfillBatch, units.size() - at));
    const auto enabled = query("is-enabled", batch, {"enabled", "enabled-runtime"});
    const auto active = query("is-active", batch, {"active"});
    // Both are required: a running unit that is not enabled would be missing after a reboot, and
    // an enabled one may be stopped now.
    for (size_t i = 0; i < batch.size(); ++i) out[at + i] = enabled[i] && active[i];
  }
  return out;
}

// Homes come first because their repair needs neither the cage nor the hosting group, whose
// absence ends the rest. Work already done is detected and skipped, so the pass can be repeated.
void Handlers::BackfillCagePasswd(const base::Context& ctx) {
  RepairHomes();
  if (auto r = cage::Ensure(cage_root_); !r) {
    logger_.Warn("backfill: cage.Ensure failed", {{"err", r.error()}});
    return;
  }
  auto group = plain_runner_.Run(ctx, {.Argv = {"getent", "group", std::string(ssh::kHostingGroup)}});
  if (!group || !group->Success()) {
    logger_.Debug("backfill: vestrion-users group not present, skipping");
    return;
  }
  const auto group_fields = Split(TrimTrailingNewlines(group->StdoutData), ':');
  if (group_fields.size() < 4) {
    logger_.Warn("backfill: malformed group line", {{"line", group->StdoutData}});
    return;
  }
  std::vector<std::string> members;
  for (std::string_view raw : Split(group_fields[3], ',')) {
    const std::string member(base::Trim(raw));
    // Drops the empty string that an empty member list splits into, and keeps a name listed twice
    // from being handled twice.
    if (!member.empty() && std::ranges::find(members, member) == members.end()) members.push_back(member);
  }
  const auto entries = MemberEntries(ctx, members);
  int written = 0;
  std::vector<std::string> units;
  for (const std::string& member : members) {
    const auto it = entries.find(member);
    if (it == entries.end()) {
      logger_.Warn("backfill: getent passwd", {{"user", member}, {"err", "no passwd entry"}});
      continue;
    }
    const cage::PasswdEntry& entry = it->second;
    // A file that already passes the check is left untouched and not counted as written.
    if (!cage::CheckPasswd(cage_root_, entry.UID, member)) {
      if (auto r = cage::WritePasswd(cage_root_, entry); !r) {
        logger_.Warn("backfill: WritePasswd", {{"user", member}, {"err", r.error()}});
        // Leaving the loop step here also keeps the unit off the list, so it is not started
        // without a passwd file.
        continue;
      }
      ++written;
    }
    // Added even when the file was already right, because the unit may still be disabled or
    // stopped.
    units.push_back(CagedUnit(entry.UID));
  }
  if (written > 0) logger_.Info("backfill: per-uid cage passwd files written", {{"count", written}});
  const std::vector<bool> in_place = UnitsInPlace(ctx, units);
  for (size_t i = 0; i < units.size(); ++i) {
    if (in_place[i]) continue;
    // One command per unit, so that a failure is logged under its own unit and the remaining ones
    // are still tried.
    auto en = plain_runner_.Run(ctx, {.Argv = {"systemctl", "enable", "--now", units[i]}});
    const base::Error en_err = en ? en->ExitErr() : en.error();
    if (en_err) {
      logger_.Warn(
          "backfill: systemctl enable --now",
          {{"unit", units[i]}, {"err", en_err}, {"out", en ? base::Trim(en->Combined) : std::string_view()}});
    }
  }
}

}  // namespace vestrion::agent::accounts
