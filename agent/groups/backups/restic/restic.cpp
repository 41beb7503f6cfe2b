#include "agent/groups/backups/restic/restic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::restic {

namespace {

constexpr size_t kMaxLine = size_t{1} << 20;
constexpr size_t kQuote = 300;
constexpr size_t kQuoteLong = 400;
constexpr std::string_view kSearchPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

constexpr std::array<std::string_view, 5> kAllowedEnv = {
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION", kSFTPPasswordEnv, kSFTPKnownHostEnv};

bool Unsafe(std::string_view word) {
  return word.find_first_of(" \t\n\r\v\f'\"\\") != std::string_view::npos;
}

// ForEachLine calls fn for each line of text, stopping silently at a line longer than the
// line limit.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    fn(line);
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

struct SummaryLine {
  std::string MessageType;
  std::optional<std::string> SnapshotID;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("message_type", &SummaryLine::MessageType),
                              Field("snapshot_id", &SummaryLine::SnapshotID));
  }
};

struct LsLine {
  std::optional<std::string> Path;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("path", &LsLine::Path));
  }
};

// KnownHostFile holds a destination's host-key line alone for one run, removed afterwards.
class KnownHostFile {
 public:
  static base::Result<KnownHostFile> Make(const std::string& dir, const std::string& line) {
    if (auto ok = base::MkdirAll(dir, 0700); !ok) return ok.error();
    std::string path = dir + "/known-host-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return base::PathError("mkstemp", path, errno);
    KnownHostFile f(path);
    base::UniqueFd hold(fd);
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return base::PathError("write", path, errno);
    return f;
  }
  KnownHostFile(KnownHostFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  KnownHostFile(const KnownHostFile&) = delete;
  KnownHostFile& operator=(const KnownHostFile&) = delete;
  KnownHostFile& operator=(KnownHostFile&&) = delete;
  ~KnownHostFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  explicit KnownHostFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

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
  u.Host = std::string(host.substr(0, colon));
  if (colon != std::string_view::npos) u.Port = std::string(host.substr(colon + 1));
  if (u.User.empty() || u.Host.empty() || u.Path.empty()) return std::nullopt;
  if (Unsafe(u.User) || Unsafe(u.Host) || Unsafe(u.Port) || u.Host.starts_with('-')) return std::nullopt;
  return u;
}

base::Result<Repo> Repo::New(const Settings& settings, rpc::ResticRepoWire wire) {
  for (const auto& [name, value] : wire.Env) {
    if (std::ranges::find(kAllowedEnv, name) == kAllowedEnv.end())
      return base::Errorf("restic: environment variable %q is not allowed", name);
  }
  if (auto it = wire.Env.find(std::string(kSFTPKnownHostEnv));
      it != wire.Env.end() && it->second.find_first_of("\r\n") != std::string::npos)
    return base::Errorf("restic: %s must be a single line", kSFTPKnownHostEnv);
  return Repo(settings, std::move(wire));
}

std::string Repo::Env(std::string_view name) const {
  auto it = wire_.Env.find(std::string(name));
  return it == wire_.Env.end() ? std::string() : it->second;
}

// SSHCommand is the command restic runs to reach the SFTP server: through sshpass when a
// login password is set, checking the server's key against the destination's own line when
// one is given, else against the keys seen before.
std::string Repo::SSHCommand(const SFTPURL& u, const std::string& known_hosts_file) const {
  std::string cmd = Env(kSFTPPasswordEnv).empty() ? "ssh" : "sshpass -e ssh";
  if (!known_hosts_file.empty()) {
    cmd += " -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + known_hosts_file;
  } else {
    cmd +=
        " -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" + settings_.StateDir + "/known_hosts";
  }
  cmd += " -o LogLevel=ERROR";
  if (!u.Port.empty()) cmd += " -p " + u.Port;
  return cmd + " -l " + u.User + " " + u.Host + " -s sftp";
}

std::vector<std::string> Repo::Argv(const std::vector<std::string>& args,
                                    const std::string& known_hosts_file) const {
  std::vector<std::string> argv{settings_.Program, "--repo"};
  const bool reach_ourselves = !Env(kSFTPPasswordEnv).empty() || !known_hosts_file.empty();
  const std::optional<SFTPURL> u = reach_ourselves ? ParseSFTPURL(wire_.URL) : std::nullopt;
  if (u) {
    argv.push_back("sftp:" + u->User + "@" + u->Host + ":" + u->Path);
    argv.emplace_back("-o");
    argv.push_back("sftp.command=" + SSHCommand(*u, known_hosts_file));
  } else {
    argv.push_back(wire_.URL);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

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

std::pair<Output, base::Error> Repo::Run(const base::Context& ctx,
                                         const std::vector<std::string>& args) const {
  std::optional<KnownHostFile> known_host;
  if (const std::string line = Env(kSFTPKnownHostEnv); !line.empty() && ParseSFTPURL(wire_.URL)) {
    auto f = KnownHostFile::Make(settings_.StateDir, line);
    if (!f) return {Output{}, f.error()};
    known_host.emplace(std::move(*f));
  } else if (!Env(kSFTPPasswordEnv).empty() && ParseSFTPURL(wire_.URL)) {
    // ssh records a first-seen key in the shared file; its directory must exist.
    if (auto ok = base::MkdirAll(settings_.StateDir, 0700); !ok) return {Output{}, ok.error()};
  }
  base::Command cmd{
      .Argv = Argv(args, known_host ? known_host->Path() : std::string()), .Env = Env(), .ClearEnv = true};
  auto res = settings_.Runner->Run(ctx, cmd);
  if (!res) return {Output{}, res.error()};
  Output out{.Stdout = std::move(res->StdoutData), .Combined = {}};
  if (res->Success()) return {std::move(out), base::Error()};
  out.Combined = out.Stdout + res->StderrData;
  return {std::move(out), res->ExitErr()};
}

base::Result<void> Repo::Init(const base::Context& ctx) const {
  auto [out, err] = Run(ctx, {"init", "--json"});
  if (!err) return {};
  if (out.Combined.find("already initialized") != std::string::npos ||
      out.Combined.find("already exists") != std::string::npos)
    return {};
  return base::Errorf("restic init: %w: %s", err, Cut(out.Combined, kQuote));
}

base::Result<std::string> Repo::Backup(const base::Context& ctx, const std::string& path,
                                       const std::vector<std::string>& tags,
                                       const std::vector<std::string>& excludes) const {
  std::vector<std::string> args{"backup", "--json", path};
  for (const auto& t : tags) args.insert(args.end(), {"--tag", t});
  for (const auto& e : excludes) args.insert(args.end(), {"--exclude", e});
  auto [out, err] = Run(ctx, args);
  if (err) return base::Errorf("restic backup: %w: %s", err, Cut(out.Combined, kQuoteLong));
  std::string id;
  ForEachLine(out.Stdout, [&](std::string_view line) {
    auto s = base::json::Unmarshal<SummaryLine>(line);
    if (s && s->MessageType == "summary" && s->SnapshotID) id = *s->SnapshotID;
  });
  if (id.empty()) return base::New("restic backup: snapshot id missing from output");
  return id;
}

base::Result<std::vector<Snapshot>> Repo::Snapshots(const base::Context& ctx,
                                                    const std::vector<std::string>& tags) const {
  std::vector<std::string> args{"snapshots", "--json"};
  if (!tags.empty()) args.insert(args.end(), {"--tag", base::Join(tags, ",")});
  auto [out, err] = Run(ctx, args);
  if (err) return base::Errorf("restic snapshots: %w: %s", err, Cut(out.Combined, kQuote));
  auto list = base::json::Unmarshal<std::vector<Snapshot>>(base::Trim(out.Stdout));
  if (!list) return base::Errorf("parse snapshots: %w", list.error());
  return std::move(*list);
}

base::Result<void> Repo::Restore(const base::Context& ctx, const std::string& snapshot_id,
                                 const std::string& target, const std::vector<std::string>& includes) const {
  std::vector<std::string> args{"restore", snapshot_id, "--target", target, "--json"};
  for (const auto& i : includes) args.insert(args.end(), {"--include", i});
  auto [out, err] = Run(ctx, args);
  if (err) return base::Errorf("restic restore: %w: %s", err, Cut(out.Combined, kQuoteLong));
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
    if (n > 0) args.insert(args.end(), {flag, std::to_string(n)});
  }
  for (const auto& t : tags) args.insert(args.end(), {"--tag", t});
  auto [out, err] = Run(ctx, args);
  if (err) return base::Errorf("restic forget: %w: %s", err, Cut(out.Combined, kQuote));
  return {};
}

base::Result<std::vector<std::string>> Repo::Ls(const base::Context& ctx, const std::string& snapshot_id,
                                                const std::string& sub_path) const {
  std::vector<std::string> args{"ls", snapshot_id, "--json"};
  if (!sub_path.empty()) args.insert(args.end(), {"--", sub_path});
  auto [out, err] = Run(ctx, args);
  if (err) return base::Errorf("restic ls: %w: %s", err, Cut(out.Combined, kQuote));
  std::vector<std::string> paths;
  ForEachLine(out.Stdout, [&](std::string_view line) {
    auto l = base::json::Unmarshal<LsLine>(line);
    if (l && l->Path) paths.push_back(std::move(*l->Path));
  });
  return paths;
}

}  // namespace vestrion::agent::restic
