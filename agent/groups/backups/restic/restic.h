// The restic driver: every backup kept outside an account's disk lives in a restic repository,
// which the agent reaches only through the restic command line and its JSON output.
//
//   restic::Settings s{.Runner = &runner};
//   auto repo = restic::Repo::New(s, {.URL = "/srv/repo", .Password = "pw"});
//   if (!repo) return repo.error();           // an environment name that is not allowed
//   auto saved = repo->Backup(ctx, "/home/u1001", {"account=u1001"}, {});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/groups/backups/restic/specialfiles.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_backups.h"

namespace vestrion::agent::restic {

// The extra environment names a request may set: an object store's three keys, and the
// SFTP login password and host key. Any other name (RESTIC_PASSWORD_COMMAND, LD_PRELOAD, ...)
// could make restic run code as root, so it fails the call.
inline constexpr std::string_view kSFTPPasswordEnv = "VESTRION_SFTP_PASSWORD";
inline constexpr std::string_view kSFTPKnownHostEnv = "VESTRION_SFTP_KNOWN_HOST";

// Settings are the driver's fixed surroundings, the same for every repository.
struct Settings {
  base::Runner* Runner = nullptr;  // runs restic with exactly the environment built here
  std::string Program = "restic";
  std::string CacheDir = "/var/cache/vestrion-restic";
  // Where the known-hosts files of SFTP destinations and the exclude files of backups live
  // (root's, made on first use).
  std::string StateDir = "/var/lib/vestrion/restic";
  // A run whose time is up is asked to stop (SIGINT: restic removes its lock) and killed when
  // it is still running after StopGrace; a stopped run's stale lock is then removed.
  base::Duration StopGrace = std::chrono::seconds(30);
  // How often a backup's restic is looked at for a thread stuck opening a FIFO.
  base::Duration WatchEvery = std::chrono::seconds(1);
  WalkLimits Walk;
};

struct Snapshot {
  std::string ID;
  std::string ShortID;
  base::Time Time;
  std::string Hostname;
  std::string Username;
  std::vector<std::string> Tags;
  std::vector<std::string> Paths;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &Snapshot::ID), Field("short_id", &Snapshot::ShortID),
                              Field("time", &Snapshot::Time), Field("hostname", &Snapshot::Hostname),
                              Field("username", &Snapshot::Username), Field("tags", &Snapshot::Tags),
                              Field("paths", &Snapshot::Paths));
  }
};

// Saved is what one backup made: the snapshot and the bytes it holds.
struct Saved {
  std::string SnapshotID;
  int64_t Bytes = 0;
  std::vector<std::string> LeftOut;  // second names of files the tree's owner does not own
};

struct KeepPolicy {
  int64_t Last = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  int64_t Yearly = 0;
};

struct SFTPURL {
  std::string User;
  std::string Host;
  std::string Port;  // may be empty
  std::string Path;
};

// ParseSFTPURL takes "sftp:user@host:/path" or "sftp:user@host:port:/path" apart; nullopt
// for any other form and for parts that could be read as more than one word or an option.
std::optional<SFTPURL> ParseSFTPURL(std::string_view url);

// Output is what one restic run printed.
struct Output {
  std::string Stdout;
  std::string Combined;  // standard output followed by standard error
};

class Repo {
 public:
  // New checks the repository record: an extra environment name outside the allow-list, or
  // a host-key line of more than one line, fails.
  static base::Result<Repo> New(const Settings& settings, rpc::ResticRepoWire wire);

  base::Result<void> Init(const base::Context& ctx) const;
  // Backup saves the tree at path. Root reads it, and an account may change it while it is
  // read (swap a directory for a link to /etc): restic runs where no link in the tree is
  // followed, and stores links as links. FIFOs, sockets and devices found in the tree are left
  // out, and a FIFO swapped in later never holds restic (Watch). So are the second names of
  // files the tree's owner does not own (LeftOut), named in the answer; where links_protected
  // is false (the kernel lets anyone link to any file) a tree too large to look through whole
  // is refused. A run restic ends with some file unread (status 3) still made its snapshot, and
  // counts as saved.
  base::Result<Saved> Backup(const base::Context& ctx, const std::string& path,
                             const std::vector<std::string>& tags, const std::vector<std::string>& excludes,
                             bool links_protected = true) const;
  base::Result<std::vector<Snapshot>> Snapshots(const base::Context& ctx,
                                                const std::vector<std::string>& tags) const;
  base::Result<void> Restore(const base::Context& ctx, const std::string& snapshot_id,
                             const std::string& target, const std::vector<std::string>& includes) const;
  base::Result<void> Forget(const base::Context& ctx, const KeepPolicy& keep,
                            const std::vector<std::string>& tags) const;
  base::Result<std::vector<std::string>> Ls(const base::Context& ctx, const std::string& snapshot_id,
                                            const std::string& sub_path) const;

  // Run runs restic with the repository prefix and args: the output and, for a run that
  // could not start or did not end with status 0, the error. reads, when set, is a tree the
  // run reads that other users may change: no link in it is followed
  // (base::Command::NoLinksFollowedIn).
  // A run whose ctx ends is stopped as Settings says, and fails with ctx's error.
  std::pair<Output, base::Error> Run(const base::Context& ctx, const std::vector<std::string>& args,
                                     const std::string& reads = {}) const;

  // Argv and Env are the command line and environment Run uses, without the run-specific
  // host-key file (see Run).
  std::vector<std::string> Argv(const std::vector<std::string>& args,
                                const std::string& known_hosts_file) const;
  std::vector<std::string> Env() const;

 private:
  Repo(const Settings& s, rpc::ResticRepoWire w) : settings_(s), wire_(std::move(w)) {}
  std::string SSHCommand(const SFTPURL& u, const std::string& known_hosts_file) const;
  // Watched is Run whose watch also releases FIFOs in reads that known does not hold.
  std::pair<Output, base::Error> Watched(const base::Context& ctx, const std::vector<std::string>& args,
                                         const std::string& reads, const std::set<std::string>& known) const;
  std::string Env(std::string_view name) const;

  Settings settings_;
  rpc::ResticRepoWire wire_;
};

// FailureCode is the answer code of a failed restic run whose output tells what failed (the
// host not reached, a login, host key or repository password refused, no repository, nothing
// to back up); empty when it tells none of these.
std::string_view FailureCode(std::string_view output);

// IncludePattern is the restore pattern that names path and nothing else. restic reads an
// include as a pattern, where "*", "?", "[", "]" and "\\" would name other paths than the text
// that was checked (a quarantined file behind "[.]").
std::string IncludePattern(std::string_view path);

// Cut gives text whole up to max bytes, else its first max bytes followed by "…".
std::string Cut(std::string_view text, size_t max);

}  // namespace vestrion::agent::restic
