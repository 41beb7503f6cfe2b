#include "agent/groups/cron/cron.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/host/cage/shell.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::cron {
namespace {

// cron runs each job as "$SHELL -c <command>": with the cage's entry as the shell, every job
// runs in the account's cage, as its SSH sessions do, and sees no more of the host than they.
// No job line can set the shell: a line is a checked schedule and a command on one line.
std::string Header() {
  return base::Format(
      "# Managed by Vestrion \u2014 do not edit by hand.\n"
      "# Changes here will be overwritten on the next mutation.\n"
      "SHELL=%s\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
      "MAILTO=\"\"\n",
      cage::kEnterProgram);
}

base::Result<std::optional<uid_t>> SystemUID(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Errorf("cron: lookup user %q: %w", name, base::SysError(rc));
  if (found == nullptr) return std::optional<uid_t>();
  return std::optional<uid_t>(pw.pw_uid);
}

base::Result<gid_t> SystemGID(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return base::SysError(rc);
  if (found == nullptr) return base::Errorf("group %s not found", name);
  return gr.gr_gid;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::string SanitizeLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [rune, width] = base::DecodeRune(text, i);
    if (rune < 0) {
      out += "\uFFFD";
    } else if (rune != 0 && rune != '\n' && rune != '\r') {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string RewritePHPCommand(std::string_view command, std::string_view php_version) {
  const std::string_view cmd = base::Trim(command);
  if (php_version.empty() || cmd.empty()) return std::string(cmd);
  size_t end = 0;
  while (end < cmd.size() && !IsBlank(cmd[end])) ++end;
  if (cmd.substr(0, end) != "php") return std::string(cmd);
  return base::Format("/usr/bin/php%s%s", php_version, cmd.substr(end));
}

std::string Render(const std::vector<Entry>& entries) {
  std::string out = Header();
  for (const Entry& e : entries) {
    out += "\n# id=";
    out += std::to_string(e.ID);
    if (const std::string comment = SanitizeLine(e.Comment); !comment.empty()) {
      out += "  ";
      out += comment;
    }
    out += '\n';
    out += SanitizeLine(base::Trim(e.Schedule));
    out += ' ';
    out += SanitizeLine(RewritePHPCommand(e.Command, e.PHPVersion));
    out += '\n';
  }
  return out;
}

Manager::Manager(Options opts)
    : dir_(opts.CrontabsDir.empty() ? std::string(kDefaultCrontabsDir) : std::move(opts.CrontabsDir)),
      group_(opts.GroupName.empty() ? std::string(kDefaultGroupName) : std::move(opts.GroupName)),
      skip_chown_(opts.SkipChown),
      lookup_uid_(opts.LookupUID ? std::move(opts.LookupUID) : UIDLookup(SystemUID)),
      lookup_gid_(opts.LookupGID ? std::move(opts.LookupGID) : GIDLookup(SystemGID)) {}

// PathOf joins a checked login name to the spool: "../x" or "a/b" would let root write,
// read or delete outside it.
base::Result<std::string> Manager::PathOf(const std::string& username) const {
  if (username.empty()) return base::New("cron: username required");
  if (base::Error e = types::ValidateUsername(username)) return base::Errorf("cron: %w", e);
  return dir_ + "/" + username;
}

// CheckOwner makes sure the crontab named username is the account's: a name that belongs to
// another user would run the account's commands as that user.
base::Result<void> Manager::CheckOwner(uint32_t uid, const std::string& username) const {
  auto found = lookup_uid_(username);
  if (!found) return found.error();
  if (!*found) return base::Errorf("cron: user %s does not exist", username);
  if (**found != uid) return base::Errorf("cron: user %s has uid %d, not %d", username, **found, uid);
  return {};
}

base::Result<gid_t> Manager::GID() {
  std::call_once(gid_once_, [this] {
    auto gid = lookup_gid_(group_);
    if (!gid) {
      cached_gid_err_ = base::Errorf("cron: lookup group %q: %w", group_, gid.error());
      return;
    }
    cached_gid_ = *gid;
  });
  if (cached_gid_err_) return cached_gid_err_;
  return cached_gid_;
}

base::Result<void> Manager::EnsureDir() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("cron: %s is not a directory", dir_);
  }
  if (errno != ENOENT) return base::Errorf("cron: stat %s: %w", dir_, base::SysError(errno));
  // The cron daemon's own spool mode: the group crontab may add files, nobody else may list.
  if (auto r = base::MkdirAll(dir_, 0730); !r) return base::Errorf("cron: mkdir %s: %w", dir_, r.error());
  return {};
}

void Manager::TouchDir() const {
  // Tells the cron daemon to rescan the spool; the crontab is in place whether or not it works.
  ::utimensat(AT_FDCWD, dir_.c_str(), nullptr, 0);
}

base::Result<void> Manager::Install(uint32_t uid, const std::string& username, const std::string& path,
                                    std::string_view text) {
  gid_t gid = 0;
  if (!skip_chown_) {
    auto g = GID();
    if (!g) return g.error();
    gid = *g;
  }
  const std::string tmp = path + ".vestrion.tmp";
  ::unlink(tmp.c_str());
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Errorf("cron: create tmp: %w", base::SysError(errno));
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::unlink(tmp.c_str());
    return err;
  };
  if (auto w = base::WriteAll(fd.get(), text); !w)
    return fail(base::Errorf("cron: write tmp: %w", w.error()));
  if (::fsync(fd.get()) != 0) return fail(base::Errorf("cron: fsync tmp: %w", base::SysError(errno)));
  if (::close(fd.release()) != 0) return fail(base::Errorf("cron: close tmp: %w", base::SysError(errno)));
  if (!skip_chown_ && ::lchown(tmp.c_str(), uid, gid) != 0)
    return fail(base::Errorf("cron: chown tmp to %s:%d: %w", username, gid, base::SysError(errno)));
  if (::chmod(tmp.c_str(), 0600) != 0)
    return fail(base::Errorf("cron: chmod tmp: %w", base::SysError(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(base::Errorf("cron: rename: %w", base::SysError(errno)));
  return {};
}

base::Result<void> Manager::Apply(uint32_t uid, const std::string& username,
                                  const std::vector<Entry>& entries) {
  if (uid == 0) return base::New("cron: refusing to apply for uid 0");
  auto path = PathOf(username);
  if (!path) return path.error();
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (base::Error err = types::ValidateCronSchedule(e.Schedule))
      return base::Errorf("cron: entry %d (id=%d) invalid schedule: %w", i, e.ID, err);
    if (base::Error err = types::ValidateCronCommand(e.Command))
      return base::Errorf("cron: entry %d (id=%d) invalid command: %w", i, e.ID, err);
  }
  if (auto r = CheckOwner(uid, username); !r) return r;
  if (auto r = EnsureDir(); !r) return r;
  const std::string text = Render(entries);
  if (entries.empty()) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return base::Errorf("cron: remove %s: %w", *path, base::SysError(errno));
    TouchDir();
    return {};
  }
  if (auto current = base::ReadFile(*path); current && *current == text) return {};
  if (auto r = Install(uid, username, *path, text); !r) return r;
  TouchDir();
  return {};
}

base::Result<void> Manager::Clear(uint32_t uid, const std::string& username) {
  auto path = PathOf(username);
  if (!path) return path.error();
  // A user that is gone has nobody else's crontab under its name; one that exists must be the account.
  auto found = lookup_uid_(username);
  if (!found) return found.error();
  if (*found && **found != uid)
    return base::Errorf("cron: user %s has uid %d, not %d", username, **found, uid);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return base::Errorf("cron: clear %s: %w", *path, base::SysError(errno));
  TouchDir();
  return {};
}

base::Result<std::string> Manager::Read(const std::string& username) {
  auto path = PathOf(username);
  if (!path) return path.error();
  auto body = base::ReadFile(*path);
  if (!body) {
    if (body.error().Is(base::ErrNotExist)) return std::string();
    return body.error();
  }
  return *body;
}

base::Result<void> Manager::RemoveOwnedBy(uint32_t uid) {
  if (uid == 0) return base::New("cron: refusing to remove crontabs of uid 0");
  base::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return base::Errorf("cron: open %s: %w", dir_, base::SysError(errno));
  }
  auto names = base::ReadDirAt(dir.get());
  if (!names) return base::Errorf("cron: list %s: %w", dir_, names.error());
  std::vector<base::Error> errs;
  bool removed = false;
  for (const base::DirEntry& e : *names) {
    struct stat st {};
    if (e.IsDir || ::fstatat(dir.get(), e.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != uid) continue;
    if (::unlinkat(dir.get(), e.Name.c_str(), 0) != 0 && errno != ENOENT) {
      errs.push_back(base::Errorf("cron: remove %s/%s: %w", dir_, e.Name, base::SysError(errno)));
      continue;
    }
    removed = true;
  }
  if (removed) TouchDir();
  if (base::Error err = base::Join(errs)) return err;
  return {};
}

void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::CronApply>(*this, "cron.apply");
  d.Register<&Handlers::CronClear>(*this, "cron.clear");
  d.Register<&Handlers::CronRead>(*this, "cron.read");
}

base::Result<void> Handlers::RemoveAccountData(const base::Context& /*ctx*/, uint32_t uid) {
  return m_.RemoveOwnedBy(uid);
}

base::Result<rpc::CronApplyResp> Handlers::CronApply(const base::Context& /*ctx*/,
                                                     const rpc::CronApplyReq& req) {
  if (req.UID == 0 || req.Username.empty()) return base::New("cron.apply: uid + username required");
  std::vector<Entry> entries;
  entries.reserve(req.Entries.size());
  for (const rpc::CronEntryWire& w : req.Entries) {
    entries.push_back({.ID = w.ID,
                       .Schedule = w.Schedule,
                       .Command = w.Command,
                       .Comment = w.Comment,
                       .PHPVersion = w.PHPVersion});
  }
  if (auto r = m_.Apply(req.UID, req.Username, entries); !r) return r.error();
  return rpc::CronApplyResp{.Bytes = static_cast<int64_t>(Render(entries).size()), .Changed = true};
}

base::Result<rpc::CronClearResp> Handlers::CronClear(const base::Context& /*ctx*/,
                                                     const rpc::CronClearReq& req) {
  if (req.Username.empty()) return base::New("cron.clear: username required");
  if (auto r = m_.Clear(req.UID, req.Username); !r) return r.error();
  return rpc::CronClearResp{};
}

base::Result<rpc::CronReadResp> Handlers::CronRead(const base::Context& /*ctx*/,
                                                   const rpc::CronReadReq& req) {
  if (req.Username.empty()) return base::New("cron.read: username required");
  auto body = m_.Read(req.Username);
  if (!body) return body.error();
  return rpc::CronReadResp{.Body = std::move(*body)};
}

std::unique_ptr<Handlers> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(deps.Logger);
}

}  // namespace vestrion::agent::cron
