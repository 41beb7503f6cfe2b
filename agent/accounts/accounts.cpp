/*
 * Serves the agent's requests on hosting accounts: creation, deletion, limits, quota and cage
 * state, and emptying a home. The dispatcher hands each request to a handler, which drives shared
 * helpers for users, systemd units, slices, quotas, traffic counters and cage passwd files. The
 * uid ties an account together: home path and unit name are computed from it, and slice and quota
 * are addressed by it. Creation stops at the first required step that fails, while deletion
 * carries on and joins the errors. A separate backfill pass, not reached through the dispatcher,
 * writes missing cage entries and starts units for members of the hosting group.
 */
#include "agent/accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agent/cage/cage.h"
#include "agent/hometree/hometree.h"
#include "agent/hostprep/inspect.h"
#include "agent/ssh/group.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::accounts {
namespace {

// RefuseSystemUID keeps requests away from the system's own users.
base::Error RefuseSystemUID(std::string_view op, uint32_t uid) {
  // The bound is inclusive: kFirstHostingUID itself is accepted. An empty Error means the uid may
  // be used.
  if (uid >= types::kFirstHostingUID) return {};
  return base::Errorf("%s: refusing uid %d (hosting accounts start at %d)", op, uid, types::kFirstHostingUID);
}

// Keeps empty fields, so the positions in a passwd line stay fixed: "a::b" gives "a", "" and "b".
// Even empty text gives one element, so front() on the result is valid. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    // Without a further separator at is npos and substr takes the whole rest, so the last field is
    // stored before the return below.
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// getent ends its output with a line feed, which would otherwise stick to the last field. The
// result is a view into s, not a copy.
std::string_view TrimTrailingNewlines(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::string FallbackName(uint32_t uid) {
  return base::Format("u%d", uid);
}

// Text without a line feed comes back whole, since substr accepts npos as a length.
std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

// ValidateShell keeps the cage entry one well-formed passwd line: the shell is its last
// field, so a ":" or a line feed would add fields or whole entries.
base::Error ValidateShell(std::string_view shell) {
  const bool control = std::any_of(shell.begin(), shell.end(), [](char c) {
    // char may be signed: the byte 0xC3 would then be -61, count as below 0x20 and make a
    // non-ASCII path look like control characters.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  // An empty shell fails here too, so the caller must handle "no shell given" before calling.
  if (shell.starts_with('/') && !control && shell.find(':') == std::string_view::npos) return {};
  return base::Errorf("shell %q must be an absolute path without \":\" or control characters", shell);
}

}  // namespace

std::string CagedUnit(uint32_t uid) {
  return base::Format("vestrion-caged@%d.service", uid);
}

// deps is a by-value copy, so its strings, logger and NFTPresent can be moved out, each once.
// Runner, PlainRunner, Systemd and CPUs feed several members and must not be moved.
Handlers::Handlers(Deps deps)
    : logger_(std::move(deps.Logger)),
      cage_root_(std::move(deps.Locations.CageRoot)),
      home_root_(std::move(deps.Locations.HomeRoot)),
      runner_(deps.Runner),
      plain_runner_(deps.PlainRunner),
      cpus_(deps.CPUs),
      users_(deps.Runner),
      systemd_(deps.Systemd),
      slice_(deps.Systemd, std::move(deps.Locations.DropInRoot), deps.CPUs),
      quota_(deps.Runner, std::move(deps.Locations.QuotaMount), deps.QuotaFiles),
      nft_(deps.PlainRunner, std::move(deps.NFTPresent)) {}

void Handlers::Register(Dispatcher& d) {
  // The operation names the answer to params that do not decode, as each error text here does.
  d.Register<&Handlers::CageStatus>(*this, "cage_status");
  d.Register<&Handlers::CreateAccount>(*this, "create");
  d.Register<&Handlers::DeleteAccount>(*this, "delete");
  // The handler reads nothing from its request, so this entry carries IgnoreParams in place of an
  // operation name.
  d.Register<&Handlers::HostQuotaInspect>(*this, IgnoreParams{});
  d.Register<&Handlers::QuotaStatus>(*this, "quota_status");
  d.Register<&Handlers::SetLimits>(*this, "set_limits");
  d.Register<&Handlers::WipeAccountHome>(*this, "wipe_home");
}

// Built from the uid, not the username. WipeAccountHome compares this text with the home in
// passwd, so a changed format would make it refuse accounts created under the old one.
std::string Handlers::HomeOf(uint32_t uid) const {
  return base::Format("%s/u%d", home_root_, uid);
}

// Sets owner and mode explicitly after creating the directory: mkdir alone would leave it owned by
// the agent's user, with a mode cut down by the umask.
base::Result<void> Handlers::MakeHome(uint32_t uid) {
  const std::string home = HomeOf(uid);
  if (auto r = base::MkdirAll(home, 0701); !r) return base::Errorf("create: mkdir home: %w", r.error());
  if (::chown(home.c_str(), uid, uid) != 0) {
    return base::Errorf("create: chown home: %w", base::PathError("chown", home, errno));
  }
  // 0701: the account owns its home; others (the web server) may only pass through it.
  if (::chmod(home.c_str(), 0701) != 0) {
    return base::Errorf("create: chmod home traversal: %w", base::PathError("chmod", home, errno));
  }
  return {};
}

// All checks on the request come before the first change to the host, so a rejected request leaves
// nothing behind. After that a failing required step returns at once and the earlier steps stay in
// place; only the traffic counter and the SSH group are allowed to fail with a warning.
base::Result<rpc::CreateAccountResp> Handlers::CreateAccount(const base::Context& ctx,
                                                             const rpc::CreateAccountReq& req) {
  if (req.Username.empty() || req.UID == 0) return base::New("create: username and uid are required");
  if (base::Error e = RefuseSystemUID("create", req.UID)) return e;
  // The name ends up as the last argument of useradd: one starting with "-" would be an option.
  if (base::Error e = types::ValidateUsername(req.Username)) return base::Errorf("create: %w", e);
  // Empty means the default shell, which is filled in when the cage entry is built.
  if (!req.Shell.empty()) {
    if (base::Error e = ValidateShell(req.Shell)) return base::Errorf("create: bad params: %w", e);
  }
  if (base::Error e = req.Limits.Validate(cpus_)) return base::Errorf("create: %w", e);

  const uint32_t uid = req.UID;
  const std::string home = HomeOf(uid);
  if (auto r = cage::Ensure(cage_root_); !r) return r.error();
  if (auto r = users_.EnsureUser(ctx, req.Username, uid); !r) return r.error();
  if (auto r = MakeHome(uid); !r) return r.error();
  if (auto r = quota_.Apply(ctx, uid, req.Limits.DiskQuotaBytes, req.Limits.InodeQuota); !r) return r.error();
  if (auto r = slice_.Apply(ctx, uid, req.Limits); !r) return r.error();
  // Traffic counting is an extra; the account works without it.
  if (auto r = nft_.AddCounter(ctx, uid); !r) {
    logger_.Warn("nftacct: add counter failed (non-fatal)", {{"uid", uid}, {"err", r.error()}});
  }
  const cage::PasswdEntry entry{.Username = req.Username,
                                .UID = uid,
                                .GID = uid,
                                .GECOS = "",
                                .Home = home,
                                .Shell = req.Shell.empty() ? "/bin/bash" : req.Shell};
  // Written before the unit is enabled, so the cage entry is already there when the unit starts.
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

// Returns success only if no step failed; otherwise the answer is the joined list of errors, even
// though the other steps have taken effect.
base::Result<rpc::DeleteAccountResp> Handlers::DeleteAccount(const base::Context& ctx,
                                                             const rpc::DeleteAccountReq& req) {
  if (req.UID == 0) return base::New("delete: uid is required");
  if (base::Error e = RefuseSystemUID("delete", req.UID)) return e;

  const uint32_t uid = req.UID;
  // Decided before anything is removed: a uid held by a user the panel did not make is not
  // an account of ours, whatever else carries its number.
  auto user = HostingUserOf(ctx, uid);
  // An error here covers a failed lookup as well as a user that is not a hosting account, and
  // nothing has been touched yet. An empty optional is not an error: the uid has no passwd entry,
  // and the cleanup goes on.
  if (!user) return user.error();
  const std::string unit = CagedUnit(uid);
  std::vector<base::Error> errs;
  // Collects a failure instead of returning it, which lets the next step run.
  auto step = [&](base::Result<void> r) {
    if (!r) errs.push_back(r.error());
  };
  // Every step runs whatever the others did, so a repeated request finishes a partial removal.
  step(systemd_.Stop(ctx, unit));
  step(systemd_.Disable(ctx, unit));
  step(slice_.Remove(ctx, uid));
  step(quota_.Remove(ctx, uid));
  step(nft_.RemoveCounter(ctx, uid));
  step(cage::RemovePasswd(cage_root_, uid));
  // Without a passwd entry there is no name to delete, as when an earlier request got this far;
  // what is keyed by the uid has still been cleared above.
  if (*user) step(users_.DeleteUser(ctx, **user));
  // Without Purge the home directory stays on disk although its user is gone.
  if (req.Purge) {
    const std::string home = HomeOf(uid);
    if (auto r = hometree::RemoveAll(home); !r)
      errs.push_back(base::Errorf("delete: remove home %s: %w", home, r.error()));
  }
  logger_.Info("account deleted", {{"uid", uid}, {"purge", req.Purge}, {"errs", errs.size()}});
  if (errs.empty()) return rpc::DeleteAccountResp{};
  return base::Join(errs);
}

// Both checks precede the first change. The slice comes first, so if the quota step fails the new
// slice limits already apply.
base::Result<rpc::SetLimitsResp> Handlers::SetLimits(const base::Context& ctx, const rpc::SetLimitsReq& req) {
  if (base::Error e = RefuseSystemUID("set_limits", req.UID)) return e;
  if (base::Error e = req.Limits.Validate(cpus_)) return base::Errorf("set_limits: %w", e);
  if (auto r = slice_.Apply(ctx, req.UID, req.Limits); !r) return r.error();
  if (auto r = quota_.Apply(ctx, req.UID, req.Limits.DiskQuotaBytes, req.Limits.InodeQuota); !r)
    return r.error();
  return rpc::SetLimitsResp{};
}

base::Result<rpc::QuotaStatusResp> Handlers::QuotaStatus(const base::Context& ctx,
                                                         const rpc::QuotaStatusReq& req) {
  auto usage = quota_.Status(ctx, req.UID);
  if (!usage) return usage.error();
  return rpc::QuotaStatusResp{.BlocksUsed = usage->BlocksUsed,
                              .BlocksHard = usage->BlocksHard,
                              .InodesUsed = usage->InodesUsed,
                              .InodesHard = usage->InodesHard};
}

// A failed inspection is still a successful answer: the reason goes into Hint and the other fields
// keep their defaults.
base::Result<rpc::HostQuotaInspectResp> Handlers::HostQuotaInspect(const base::Context& ctx,
                                                                   const rpc::HostQuotaInspectReq& /*req*/) {
  auto in = hostprep::InspectHomeWith(ctx, runner_, home_root_);
  if (!in) return rpc::HostQuotaInspectResp{.Hint = "could not inspect /home: " + in.error().Message()};
  // A failure here does not fail the request; the list is then empty, just as when no uid is
  // found.
  auto untagged = hostprep::UntaggedUIDs(quota_, home_root_);
  auto report = hostprep::DoctorReport(ctx, runner_, quota_, home_root_);
  return rpc::HostQuotaInspectResp{.PQuotaActive = in->PquotaActive,
                                   .FSType = in->FSType,
                                   .MountSource = in->MountSource,
                                   .IsSeparateMount = in->IsSeparate,
                                   .LoopBacked = in->LoopBacked,
                                   .UntaggedUIDs = untagged ? *untagged : std::vector<uint32_t>{},
                                   .Hint = std::move(report.first)};
}

// Never returns an error: each part is checked independently and reported in its own field, so one
// broken part does not hide the state of the others.
base::Result<rpc::CageStatusResp> Handlers::CageStatus(const base::Context& ctx,
                                                       const rpc::CageStatusReq& req) {
  const uint32_t uid = req.UID;
  // If no name is found, the cage entry is compared with the fallback, "u20011" for uid 20011.
  auto name = LookupUsername(ctx, uid);
  return rpc::CageStatusResp{.SkeletonOK = cage::CheckSkeleton(cage_root_),
                             .PasswdOK = cage::CheckPasswd(cage_root_, uid, name ? *name : FallbackName(uid)),
                             .SliceActive = slice_.IsActive(ctx, uid),
                             .CagedActive = systemd_.IsActive(ctx, CagedUnit(uid)),
                             .QuotaApplied = quota_.CheckApplied(uid)};
}

// Empties the home but keeps the directory itself. Before anything is removed, the home recorded
// in passwd must equal the path computed from the uid.
base::Result<rpc::WipeAccountHomeResp> Handlers::WipeAccountHome(const base::Context& ctx,
                                                                 const rpc::WipeAccountHomeReq& req) {
  const uint32_t uid = req.UID;
  if (uid == 0) return base::New("wipe_home: refusing uid 0");
  if (base::Error e = RefuseSystemUID("wipe_home", uid)) return e;
  auto line = PasswdLine(ctx, uid);
  if (!line) return base::Errorf("wipe_home: passwd lookup %s: %w", std::to_string(uid), line.error());
  const auto fields = Split(*line, ':');
  // The home is the sixth passwd field. A shorter line yields an empty string, which cannot equal
  // the expected path and so ends in the refusal below.
  const std::string entry_home = fields.size() >= 6 ? std::string(fields[5]) : std::string();
  const std::string home = HomeOf(uid);
  // The comparison is on exact text: even a trailing slash in passwd leads to a refusal.
  if (entry_home != home) {
    return base::Errorf("wipe_home: passwd home %q does not match expected %q (refusing)", entry_home, home);
  }
  // O_NOFOLLOW makes the open fail if the home itself is a symbolic link. Entries are then listed
  // and removed relative to this descriptor, so they stay tied to the directory opened here even
  // if the path is renamed meanwhile.
  base::UniqueFd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_fd) return base::Errorf("wipe_home: read %s: %w", home, base::PathError("open", home, errno));
  // The names are collected before the first removal, so the directory does not change while it is
  // being read.
  auto names = hometree::ReadDirNames(home_fd.get());
  if (!names) return base::Errorf("wipe_home: read %s: %w", home, names.error());
  int64_t removed = 0;
  for (const std::string& name : *names) {
    const std::string path = home + "/" + name;
    // Such a name would lead out of the home or back to the home itself.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
      return base::Errorf("wipe_home: refusing to delete %q (outside %s)", path, home);
    }
    // Stops at the first failure; entries already removed stay removed, and a repeated request
    // continues with the rest.
    if (auto r = hometree::RemoveAt(home_fd.get(), name, path); !r)
      return base::Errorf("wipe_home: remove %s: %w", path, r.error());
    // Counts direct entries of the home: a directory with a thousand files in it adds one.
    ++removed;
  }
  logger_.Info("wipe_home: cleared", {{"uid", uid}, {"home", home}, {"removed", removed}});
  return rpc::WipeAccountHomeResp{.HomeDir = home, .Removed = removed};
}

// Has three outcomes: an error if the lookup failed, an empty optional if the key does not exist,
// and otherwise the output. Callers must test the result first and the optional second.
base::Result<std::optional<std::string>> Handlers::Getent(const base::Context& ctx, std::string_view db,
                                                          const std::string& key) {
  auto run = runner_.Run(ctx, {.Argv = {"getent", std::string(db), key}});
  if (!run) return run.error();
  // Must come before ExitErr, which would report this non-zero status as a failure.
  if (run->ExitCode == 2) return std::optional<std::string>();  // no such entry
  if (base::Error e = run->ExitErr())
    return base::CommandError(base::Format("getent %s %s", db, key), e, run->StderrData);
  // Copies the text out of run, which ends with this function. Only trailing line feeds go, so
  // several entries would still be separated by line feeds.
  return std::optional<std::string>(TrimTrailingNewlines(run->StdoutData));
}

// For callers that need the user to exist: a missing entry becomes an error here.
base::Result<std::string> Handlers::PasswdLine(const base::Context& ctx, uint32_t uid) {
  const std::string uid_text = std::to_string(uid);
  auto line = Getent(ctx, "passwd", uid_text);
  if (!line) return line.error();
  if (!*line) return base::Errorf("user: unknown userid %s", uid_text);
  return std::move(**line);
}

// Decides whether DeleteAccount may go on: a name means a hosting account, an empty optional means
// no passwd entry, and an error means stop.
base::Result<std::optional<std::string>> Handlers::HostingUserOf(const base::Context& ctx, uint32_t uid) {
  auto line = Getent(ctx, "passwd", std::to_string(uid));
  if (!line) return base::Errorf("delete: look up uid %d: %w", uid, line.error());
  if (!*line) return std::optional<std::string>();
  const auto f = Split(FirstLine(**line), ':');
  // A line with too few fields becomes a syntax error, so the check below handles it together with
  // a uid that does not parse.
  const auto entry_uid =
      f.size() < 7 ? base::Result<uint32_t>(base::ErrSyntax) : base::ParseInt<uint32_t>(f[2]);
  // The name is later passed to user deletion, so the entry must really carry the requested uid.
  if (!entry_uid || *entry_uid != uid) {
    return base::Errorf("delete: unexpected passwd entry for uid %d: %q", uid, **line);
  }
  // Copied because f only holds views into line. The comment field may have comma-separated parts,
  // and only the first is compared, so details added after a comma do not matter.
  std::string name(f[0]);
  // useradd gave every hosting user the comment; members of the hosting group count too.
  if (Split(f[4], ',').front() == linuxuser::kComment) return std::optional<std::string>(std::move(name));
  auto member = InHostingGroup(ctx, name, f[3]);
  if (!member) return base::Errorf("delete: look up group %s: %w", ssh::kHostingGroup, member.error());
  if (*member) return std::optional<std::string>(std::move(name));
  return base::Errorf("delete: refusing uid %d: user %s is not a hosting account", uid, name);
}

// Checks both forms of membership, since the group's member list normally omits users who have it
// as their primary group: gid covers those, the list covers the rest.
base::Result<bool> Handlers::InHostingGroup(const base::Context& ctx, std::string_view name,
                                            std::string_view gid) {
  auto line = Getent(ctx, "group", std::string(ssh::kHostingGroup));
  if (!line) return line.error();
  if (!*line) return false;  // the SSH jail is not installed yet
  const auto f = Split(FirstLine(**line), ':');
  if (f.size() < 4) return base::Errorf("malformed group line %q", **line);
  if (f[2] == gid) return true;
  // An empty member list splits into one empty string, which matches no real user name.
  return std::ranges::any_of(Split(f[3], ','), [&](std::string_view m) { return base::Trim(m) == name; });
}

// Folds every failure into ErrUserNotFound, so it suits status reports; Getent is the one to use
// where a failed lookup must differ from a missing user.
base::Result<std::string> Handlers::LookupUsername(const base::Context& ctx, uint32_t uid) {
  auto run = runner_.Run(ctx, {.Argv = {"getent", "passwd", std::to_string(uid)}});
  if (!run || !run->Success() || run->StdoutData.empty()) return linuxuser::ErrUserNotFound;
  const auto colon = run->StdoutData.find(':');
  if (colon == std::string::npos) return linuxuser::ErrUserNotFound;
  return run->StdoutData.substr(0, colon);
}

// Returns nothing and reports through the log. Failure to prepare the cage or read the group ends
// the pass, while a problem with one member only skips that member or its unit.
void Handlers::BackfillCagePasswd(const base::Context& ctx) {
  if (auto r = cage::Ensure(cage_root_); !r) {
    logger_.Warn("backfill: cage.Ensure failed", {{"err", r.error()}});
    return;
  }
  auto group = plain_runner_.Run(ctx, {.Argv = {"getent", "group", std::string(ssh::kHostingGroup)}});
  if (!group || !group->Success()) {
    logger_.Debug("backfill: vestrion-users group not present, skipping");
    return;
  }
  // The fields are views into group's output, which therefore has to live until the loop ends.
  const auto group_fields = Split(TrimTrailingNewlines(group->StdoutData), ':');
  if (group_fields.size() < 4) {
    logger_.Warn("backfill: malformed group line", {{"line", group->StdoutData}});
    return;
  }
  int written = 0;
  for (std::string_view raw : Split(group_fields[3], ',')) {
    const std::string member(base::Trim(raw));
    // An empty list, or a trailing comma as in "ann,bob,", yields an empty name.
    if (member.empty()) continue;
    auto pw = plain_runner_.Run(ctx, {.Argv = {"getent", "passwd", member}});
    const base::Error pw_err = pw ? pw->ExitErr() : pw.error();
    if (pw_err) {
      logger_.Warn("backfill: getent passwd", {{"user", member}, {"err", pw_err}});
      continue;
    }
    // Trimming matters for the shell test below: "/usr/sbin/nologin" followed by a line feed would
    // not end in "/nologin".
    const auto f = Split(TrimTrailingNewlines(pw->StdoutData), ':');
    if (f.size() < 7) continue;
    const auto uid = base::ParseInt<uint32_t>(f[2]);
    const auto gid = base::ParseInt<uint32_t>(f[3]);
    if (!uid || !gid) continue;
    std::string shell(f[6]);
    // Changes only the cage entry: a user with "/usr/sbin/nologin" on the host gets /bin/bash
    // inside the cage, and the host's passwd stays as it is.
    if (shell.empty() || shell.ends_with("/nologin") || shell.ends_with("/false")) shell = "/bin/bash";
    // An entry that already passes the check is left alone, so repeated runs write only what is
    // missing or wrong.
    if (!cage::CheckPasswd(cage_root_, *uid, member)) {
      const cage::PasswdEntry entry{.Username = member,
                                    .UID = *uid,
                                    .GID = *gid,
                                    .GECOS = "",
                                    .Home = std::string(f[5]),
                                    .Shell = shell};
      if (auto r = cage::WritePasswd(cage_root_, entry); !r) {
        logger_.Warn("backfill: WritePasswd", {{"user", member}, {"err", r.error()}});
        // Also skips the unit, which is thus not started for a member whose entry could not be
        // written.
        continue;
      }
      ++written;
    }
    // Reached for members with a valid entry too, so a unit that is not enabled or running is
    // brought up even when nothing was written.
    const std::string unit = CagedUnit(*uid);
    auto en = plain_runner_.Run(ctx, {.Argv = {"systemctl", "enable", "--now", unit}});
    const base::Error en_err = en ? en->ExitErr() : en.error();
    if (en_err) {
      // Output exists only if the command ran; otherwise an empty view is logged.
      logger_.Warn(
          "backfill: systemctl enable --now",
          {{"unit", unit}, {"err", en_err}, {"out", en ? base::Trim(en->Combined) : std::string_view()}});
    }
  }
  if (written > 0) logger_.Info("backfill: per-uid cage passwd files written", {{"count", written}});
}

}  // namespace vestrion::agent::accounts
