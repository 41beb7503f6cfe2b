/*
 * Runs the restic program as a child process for each repository operation and turns its exit
 * status and output into results or coded errors. Operations build an argument list and pass
 * through one central run, which adds the repository address, a fixed environment and, for SFTP,
 * an ssh command line. A watch accompanies each run and can stop it; a stopped run is followed by
 * an unlock run. Backups first walk the source tree to find what must be left out. Host-key lines
 * and exclude lists live in temporary files that must outlast the run that reads them.
 */
#include "agent/groups/backups/restic/restic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "agent/groups/backups/restic/watch.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/envelope.h"

namespace vestrion::agent::restic {

namespace {

// The limit is 1 MiB for a line of output. A backup summary that came after a longer line would
// not be seen, and the backup would fail for want of a snapshot id.
constexpr size_t kMaxLine = size_t{1} << 20;
// Bytes of restic's output quoted in an error; backup and restore quote up to the longer limit.
constexpr size_t kQuote = 300;
constexpr size_t kQuoteLong = 400;
// How long the removal of a stopped run's lock may take; it runs after the run's own time is up.
constexpr base::Duration kUnlockTime = std::chrono::minutes(2);
// The child's environment starts empty, so this is the path through which ssh and sshpass, named
// without a directory, are found.
constexpr std::string_view kSearchPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The variables a repository's settings may carry. The last two are not passed on under their own
// names: the password becomes SSHPASS, and the known host is written to a file.
constexpr std::array<std::string_view, 5> kAllowedEnv = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION", kSFTPPasswordEnv, kSFTPKnownHostEnv};

// True for a word that would not stay one unchanged word when the ssh command string is split:
// white space would divide it, and quotes or a backslash would alter it.
bool Unsafe(std::string_view word) {
  return word.find_first_of(" \t\n\r\v\f'\"\\") != std::string_view::npos;
}

// ForEachLine calls fn for each line of text, stopping silently at a line longer than the
// line limit.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // Without a newline the rest of the text is the last line. "a\nb" gives a and b; "a\n" gives
  // only a, since nothing is left after the newline.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    fn(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// Backup's JSON output mixes progress lines with the summary. The optional id tells a line that
// lacks the field from one that carries it.
struct SummaryLine {
  std::string MessageType;
  std::optional<std::string> SnapshotID;
  int64_t TotalBytesProcessed = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("message_type", &SummaryLine::MessageType),
                              Field("snapshot_id", &SummaryLine::SnapshotID),
                              Field("total_bytes_processed", &SummaryLine::TotalBytesProcessed));
  }
};

// Path is optional so that a listing line without one can be told apart and skipped.
struct LsLine {
  std::optional<std::string> Path;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &LsLine::Path));
  }
};

// TempFile is a root-only file holding text for one run (a destination's host-key line, a
// backup's exclude list), removed afterwards.
class TempFile {
 public:
  static base::Result<TempFile> Make(const std::string& dir, const std::string& prefix,
                                     const std::string& text) {
    if (auto ok = base::MkdirAll(dir, 0700); !ok) return ok.error();
    std::string path = dir + "/" + prefix + "-XXXXXX";
    // mkostemp replaces the X's inside path itself, so path holds the real name only from here on.
    // The file is created readable and writable by its owner alone.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return base::PathError("mkstemp", path, errno);
    // The object takes the file over before anything is written, so a failed write still unlinks
    // it on return.
    TempFile f(path);
    // Closes the descriptor on return; the child opens the file by its path.
    base::UniqueFd hold(fd);
    if (auto ok = base::WriteAll(fd, text); !ok)
      return base::PathError("write", path, base::ErrnoOf(ok.error()));
    return f;
  }
  // Empties the source's path, so the file is unlinked once, by the object that holds it last.
  // Without this the moved-from temporary would delete a file still in use.
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Incomplete reports whether a run ended with restic's status 3: the snapshot was made, but
// some file could not be read (gone while read, or a FIFO swapped in and released).
bool Incomplete(const base::Error& err) {
  // A run killed by a signal does not count, whatever its code.
  const auto* exit = err.As<base::ExitDetail>();
  return exit != nullptr && exit->code() == 3 && exit->signal() == 0;
}

// Failed is a failed run's error: what ran, the exit, restic's own words cut to max, and the
// code of what failed when the output tells it.
base::Error Failed(std::string_view what, const base::Error& err, const Output& out, size_t max) {
  base::Error failed = base::Errorf("restic %s: %w: %s", what, err, Cut(out.Combined, max));
  // Searches the whole output, not the cut quote, so a mark past the first max bytes still yields
  // its code.
  const std::string_view code = FailureCode(out.Combined);
  return code.empty() ? failed : rpc::WithAnswerCode(std::string(code), failed);
}

}  // namespace

// Matches fixed, case-sensitive phrases in the output of restic, ssh and the storage service, and
// the first group that matches decides. Output with both "Permission denied" and "unable to start
// the sftp session" is therefore a refused login, not an unreachable host. An empty answer means
// that no phrase matched.
std::string_view FailureCode(std::string_view output) {
  const auto any = [&](std::initializer_list<std::string_view> marks) {
    return std::any_of(marks.begin(), marks.end(),
                       [&](std::string_view m) { return output.find(m) != std::string_view::npos; });
  };
  // A refused login also ends the SFTP session, so the login marks are read first.
  if (any({"Host key verification failed", "REMOTE HOST IDENTIFICATION HAS CHANGED"}))
    return rpc::kCodeResticHostKey;
  if (any({"Permission denied", "Too many authentication failures", "InvalidAccessKeyId",
           "SignatureDoesNotMatch", "AccessDenied", "The AWS Access Key Id you provided does not exist"}))
    return rpc::kCodeResticLoginRefused;
  if (any({"wrong password or no key found"})) return rpc::kCodeResticWrongPassword;
  if (any({"Is there a repository at the following location?", "repository does not exist",
           "unable to open config file", "NoSuchBucket"}))
    return rpc::kCodeResticRepoMissing;
  if (any({"Could not resolve hostname", "Name or service not known", "no such host", "Connection refused",
           "Connection timed out", "No route to host", "Network is unreachable",
           "unable to start the sftp session", "connection reset by peer", "i/o timeout"}))
    return rpc::kCodeResticUnreachable;
  if (any({"all target directories/files do not exist", "all source directories/files do not exist"}))
    return rpc::kCodeResticSourceMissing;
  return {};
}

// Escapes the characters that restic's patterns treat specially, so a path matches only itself:
// /a/[x]*.txt becomes /a/\[x\]\*.txt.
std::string IncludePattern(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (const char c : path) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// max counts bytes of the text; the ellipsis comes on top, so a shortened result is slightly
// longer than max.
std::string Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "…";
}

std::optional<SFTPURL> ParseSFTPURL(std::string_view url) {
  if (url.size() < 5 || !url.starts_with("sftp:")) return std::nullopt;
  const std::string_view rest = url.substr(5);
  const size_t split = rest.rfind(":/");
  if (split == std::string_view::npos) return std::nullopt;
  SFTPURL u;
  u.Path = std::string(rest.substr(split + 1));
  const std::string_view login = rest.substr(0, split);
  const size_t at = login.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  u.User = std::string(login.substr(0, at));
  const std::string_view host = login.substr(at + 1);
  const size_t colon = host.rfind(':');
  // Without a colon the count is npos, so the whole text is the host and Port stays empty.
  u.Host = std::string(host.substr(0, colon));
  if (colon != std::string_view::npos) u.Port = std::string(host.substr(colon + 1));
  if (u.User.empty() || u.Host.empty() || u.Path.empty()) return std::nullopt;
  // These words are pasted into the ssh command string, so each must remain a single word. A host
  // starting with a dash would be read by ssh as an option.
  if (Unsafe(u.User) || Unsafe(u.Host) || Unsafe(u.Port) || u.Host.starts_with('-')) return std::nullopt;
  return u;
}

// Fails on the first variable outside the allowed list, so settings cannot bring in names that
// change how the child programs load or behave.
base::Result<Repo> Repo::New(const Settings& settings, rpc::ResticRepoWire wire) {
  for (const auto& [name, value] : wire.Env) {
    if (std::ranges::find(kAllowedEnv, name) == kAllowedEnv.end())
      return base::Errorf("restic: environment variable %q is not allowed", name);
  }
  // The value is written as a line of a known-hosts file; a line break in it would add further
  // accepted keys.
  if (auto it = wire.Env.find(std::string(kSFTPKnownHostEnv));
      it != wire.Env.end() && it->second.find_first_of("\r\n") != std::string::npos)
    return base::Errorf("restic: %s must be a single line", kSFTPKnownHostEnv);
  return Repo(settings, std::move(wire));
}

// A variable that is missing and one that is set but empty look alike to callers: both count as
// not given.
std::string Repo::Env(std::string_view name) const {
  auto it = wire_.Env.find(std::string(name));
  return it == wire_.Env.end() ? std::string() : it->second;
}

// SSHCommand is the command restic runs to reach the SFTP server: through sshpass when a
// login password is set, checking the server's key against the destination's own line when
// one is given, else against the keys seen before.
std::string Repo::SSHCommand(const SFTPURL& u, const std::string& known_hosts_file) const {
  // With -e, sshpass takes the password from SSHPASS, which the child's environment carries, so it
  // does not appear on a command line.
  std::string cmd = Env(kSFTPPasswordEnv).empty() ? "ssh" : "sshpass -e ssh";
  if (!known_hosts_file.empty()) {
    // With a given key line, ssh refuses any host whose key is not in that file. The other branch
    // records the key of a host it has not met and refuses one whose key has changed.
    cmd += " -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + known_hosts_file;
  } else {
    cmd +=
        " -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + settings_.StateDir + "/known_hosts";
  }
  cmd += " -o LogLevel=ERROR";
  if (!u.Port.empty()) cmd += " -p " + u.Port;
  return cmd + " -l " + u.User + " " + u.Host + " -s sftp";
}

// Puts the repository options ahead of the operation's own arguments. The ssh command is supplied
// here only when a password or a host-key file is in play and the URL parses; otherwise restic
// gets the URL unchanged and makes its own connection.
std::vector<std::string> Repo::Argv(const std::vector<std::string>& args,
                                    const std::string& known_hosts_file) const {
  std::vector<std::string> argv{settings_.Program, "--repo"};
  const bool reach_ourselves = !Env(kSFTPPasswordEnv).empty() || !known_hosts_file.empty();
  const std::optional<SFTPURL> u = reach_ourselves ? ParseSFTPURL(wire_.URL) : std::nullopt;
  if (u) {
    // The port is left out because the ssh command carries it as -p: sftp:bob@h:2222:/srv becomes
    // sftp:bob@h:/srv.
    argv.push_back("sftp:" + u->User + "@" + u->Host + ":" + u->Path);
    argv.emplace_back("-o");
    argv.push_back("sftp.command=" + SSHCommand(*u, known_hosts_file));
  } else {
    argv.push_back(wire_.URL);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// This is the child's whole environment, since the command clears the inherited one. The
// repository password travels here rather than in the arguments. A progress rate of 0.1 means one
// update every ten seconds.
std::vector<std::string> Repo::Env() const {
  std::vector<std::string> env{"RESTIC_PASSWORD=" + wire_.Password, "RESTIC_PROGRESS_FPS=0.1",
                               "XDG_CACHE_HOME=" + settings_.CacheDir};
  for (const auto& [name, value] : wire_.Env) {
    if (name == kSFTPPasswordEnv) {
      env.push_back("SSHPASS=" + value);
    } else if (name != kSFTPKnownHostEnv) {
      env.push_back(name + "=" + value);
    }
  }
  env.emplace_back(kSearchPath);
  return env;
}

std::pair<Output, base::Error> Repo::Run(const base::Context& ctx, const std::vector<std::string>& args,
                                         const std::string& reads) const {
  return Watched(ctx, args, reads, {});
}

// Each operation ends up here. args must not be empty, as its first word is read after the run.
// reads names the tree the run reads, for the watch and for the command's link rule; known goes to
// the watch with it.
std::pair<Output, base::Error> Repo::Watched(const base::Context& ctx, const std::vector<std::string>& args,
                                             const std::string& reads,
                                             const std::set<std::string>& known) const {
  if (ctx.Done()) return {Output{}, ctx.Err()};
  // Declared at this level so that the host-key file exists until the child has ended.
  std::optional<TempFile> known_host;
  if (const std::string line = Env(kSFTPKnownHostEnv); !line.empty() && ParseSFTPURL(wire_.URL)) {
    auto f = TempFile::Make(settings_.StateDir, "known-host", line + "\n");
    if (!f) return {Output{}, f.error()};
    known_host.emplace(std::move(*f));
  } else if (!Env(kSFTPPasswordEnv).empty() && ParseSFTPURL(wire_.URL)) {
    // ssh records a first-seen key in the shared file; its directory must exist.
    if (auto ok = base::MkdirAll(settings_.StateDir, 0700); !ok) return {Output{}, ok.error()};
  }
  // Held in an optional so that it can be ended before the unlock run below, which makes a watch
  // of its own.
  std::optional<Watch> watch(std::in_place, ctx,
                             Watch::Options{.Grace = settings_.StopGrace,
                                            .Every = settings_.WatchEvery,
                                            .Tree = reads,
                                            .Known = known,
                                            .Limits = settings_.Walk});
  base::Command cmd{.Argv = Argv(args, known_host ? known_host->Path() : std::string()),
                    .Env = Env(),
                    .ClearEnv = true,
                    .NoLinksFollowedIn = reads,
                    .Started = [&](pid_t pid) { watch->Started(pid); }};
  // Runs under the watch's context, not the caller's, so that the watch can end the run too.
  auto res = settings_.Runner->Run(watch->RunContext(), cmd);
  watch->Finished();
  const bool stopped = watch->Stopped();
  watch.reset();
  // A stopped restic may leave its lock, which would hold off every exclusive operation
  // (forget, prune) of the repository: restic's unlock removes the locks of processes that are
  // gone, and no other.
  if (stopped && args.front() != "unlock") {
    // A fresh context is needed: with the caller's, already ended when its time was up, the run
    // would return before starting anything. The unlock's own outcome is ignored and does not
    // replace the error of the stopped run.
    auto [unlock_ctx, release] = base::WithTimeout(base::Context::Background(), kUnlockTime);
    (void)Run(unlock_ctx, {"unlock"});
    release();
  }
  // Stopped because its time was up: the run fails for that, whatever restic made of the signal.
  const base::Error ended = ctx.Done() ? ctx.Err() : base::Error();
  // No result means the runner itself failed, so there is no output to quote; the caller's ended
  // context takes precedence as the reason.
  if (!res) return {Output{}, ended ? ended : res.error()};
  Output out{.Stdout = std::move(res->StdoutData), .Combined = {}};
  if (res->Success()) return {std::move(out), base::Error()};
  // Filled only on failure, standard output first, so a short quote may hold nothing of the error
  // output. Callers must not look for text here after a success.
  out.Combined = out.Stdout + res->StderrData;
  return {std::move(out), ended ? ended : res->ExitErr()};
}

// May be repeated: a repository that already exists counts as success, recognised by restic's
// words because the run itself fails then.
base::Result<void> Repo::Init(const base::Context& ctx) const {
  auto [out, err] = Run(ctx, {"init", "--json"});
  if (!err) return {};
  if (out.Combined.find("already initialized") != std::string::npos ||
      out.Combined.find("already exists") != std::string::npos)
    return {};
  return Failed("init", err, out, kQuote);
}

// Walks the tree, hands what must stay out to restic as excludes, runs the backup and reads the
// snapshot id from its summary. The caller's excludes go in as patterns, unescaped, while the
// paths from the walk are turned into patterns first.
base::Result<Saved> Repo::Backup(const base::Context& ctx, const std::string& path,
                                 const std::vector<std::string>& tags,
                                 const std::vector<std::string>& excludes, bool links_protected) const {
  // What a relative path names depends on the agent's working directory.
  if (!path.starts_with('/')) return base::Errorf("restic backup: source %q is not an absolute path", path);
  std::vector<std::string> args{"backup", "--json", path};
  for (const auto& t : tags) args.insert(args.end(), {"--tag", t});
  for (const auto& e : excludes) args.insert(args.end(), {"--exclude", e});
  // A source that cannot be walked is left for restic to report in its own words.
  std::set<std::string> special;
  std::vector<std::string> foreign;
  if (auto found = LeftOut(ctx, path, settings_.Walk); found) {
    // These paths serve twice: as lines of the exclude file and as the set the watch is told is
    // already known.
    special.insert(found->Special.begin(), found->Special.end());
    foreign = std::move(found->ForeignLinks);
    // Where the kernel lets an account link to any file, only the walk keeps another's file out
    // of the account's snapshot: a tree it could not look through whole is not backed up.
    if (!links_protected && !found->Whole)
      return base::Errorf(
          "restic backup: %s: fs.protected_hardlinks is off and the tree could not be looked through "
          "whole for second names of others' files; not backed up",
          path);
  }
  // Must outlive the run below, as restic opens the list by its path.
  std::optional<TempFile> exclude_file;
  if (!special.empty() || !foreign.empty()) {
    std::string lines;
    for (const auto& p : special) lines += ExcludePattern(p) + "\n";
    for (const auto& p : foreign) lines += ExcludePattern(p) + "\n";
    auto f = TempFile::Make(settings_.StateDir, "exclude", lines);
    if (!f) return base::Errorf("restic backup: %w", f.error());
    exclude_file.emplace(std::move(*f));
    args.insert(args.end(), {"--exclude-file", exclude_file->Path()});
  }
  auto [out, err] = Watched(ctx, args, path, special);
  Saved saved;
  // Lines that do not parse, or are not a summary with an id, are passed over; if several qualify,
  // the last one counts.
  ForEachLine(out.Stdout, [&](std::string_view line) {
    auto s = base::json::Unmarshal<SummaryLine>(line);
    if (!s || s->MessageType != "summary" || !s->SnapshotID) return;
    saved.SnapshotID = *s->SnapshotID;
    saved.Bytes = s->TotalBytesProcessed;
  });
  // Exit status 3 with a snapshot id is accepted as a backup with some files unread. Status 3
  // without an id, or status 1 even with one, is a failure.
  if (err && !(Incomplete(err) && !saved.SnapshotID.empty())) return Failed("backup", err, out, kQuoteLong);
  // A clean exit is not enough: without an id the caller could not find the snapshot again.
  if (saved.SnapshotID.empty()) return base::New("restic backup: snapshot id missing from output");
  // Only the foreign links are reported to the caller; the special files are left out without
  // mention.
  saved.LeftOut = std::move(foreign);
  return saved;
}

base::Result<std::vector<Snapshot>> Repo::Snapshots(const base::Context& ctx,
                                                    const std::vector<std::string>& tags) const {
  std::vector<std::string> args{"snapshots", "--json"};
  // Joined by commas in one option, the tags must all be present: a and b give --tag a,b, which
  // skips a snapshot tagged only a.
  if (!tags.empty()) args.insert(args.end(), {"--tag", base::Join(tags, ",")});
  auto [out, err] = Run(ctx, args);
  if (err) return Failed("snapshots", err, out, kQuote);
  // The answer is one JSON array, so it is parsed whole and the line limit does not apply.
  auto list = base::json::Unmarshal<std::vector<Snapshot>>(base::Trim(out.Stdout));
  if (!list) return base::Errorf("parse snapshots: %w", list.error());
  return std::move(*list);
}

// Without includes the whole snapshot is restored. Includes are escaped, so they name paths
// literally. A failed run may leave part of the files in target; nothing here removes them.
base::Result<void> Repo::Restore(const base::Context& ctx, const std::string& snapshot_id,
                                 const std::string& target, const std::vector<std::string>& includes) const {
  std::vector<std::string> args{"restore", snapshot_id, "--target", target, "--json"};
  for (const auto& i : includes) args.insert(args.end(), {"--include", IncludePattern(i)});
  auto [out, err] = Run(ctx, args);
  if (err) return Failed("restore", err, out, kQuoteLong);
  return {};
}

base::Result<void> Repo::Forget(const base::Context& ctx, const KeepPolicy& keep,
                                const std::vector<std::string>& tags) const {
  std::vector<std::string> args{"forget", "--prune"};
  const std::pair<const char*, int64_t> counts[] = {{"--keep-last", keep.Last},
                                                    {"--keep-daily", keep.Daily},
                                                    {"--keep-weekly", keep.Weekly},
                                                    {"--keep-monthly", keep.Monthly},
                                                    {"--keep-yearly", keep.Yearly}};
  for (const auto& [flag, n] : counts) {
    // A count of zero or less leaves its rule out: Last 0 and Daily 7 pass only --keep-daily 7.
    if (n > 0) args.insert(args.end(), {flag, std::to_string(n)});
  }
  for (const auto& t : tags) args.insert(args.end(), {"--tag", t});
  auto [out, err] = Run(ctx, args);
  if (err) return Failed("forget", err, out, kQuote);
  return {};
}

base::Result<std::vector<std::string>> Repo::Ls(const base::Context& ctx, const std::string& snapshot_id,
                                                const std::string& sub_path) const {
  std::vector<std::string> args{"ls", snapshot_id, "--json"};
  // The double dash ends the options, so a path beginning with a dash is still taken as a path.
  if (!sub_path.empty()) args.insert(args.end(), {"--", sub_path});
  auto [out, err] = Run(ctx, args);
  if (err) return Failed("ls", err, out, kQuote);
  std::vector<std::string> paths;
  ForEachLine(out.Stdout, [&](std::string_view line) {
    auto l = base::json::Unmarshal<LsLine>(line);
    // Lines without a path, such as the one describing the snapshot itself, are skipped.
    if (l && l->Path) paths.push_back(std::move(*l->Path));
  });
  return paths;
}

}  // namespace vestrion::agent::restic
