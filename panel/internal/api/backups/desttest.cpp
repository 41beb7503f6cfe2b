// Testing a destination: the agent initialises the repository and lists its snapshots. For
// SFTP the panel first checks that the SSH port answers and, for a relative path, asks the
// server through its sftp client which absolute directory the path means there.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/backups/internal.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/backups.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/envelope.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::backups {
namespace {

// Bounds the name probe and both agent calls together. The probe's own limit is set inside it, so
// whichever runs out first ends the probe. The connect limit counts for each address by itself.
constexpr auto kTestTimeout = std::chrono::seconds(55);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(15);
// These two names must match the keys that the wire record uses in Env. With a different spelling
// EnvOf would find nothing, and the probe would run as if no password or host key had been given.
constexpr std::string_view kPasswordEnv = "VESTRION_SFTP_PASSWORD";
constexpr std::string_view kKnownHostEnv = "VESTRION_SFTP_KNOWN_HOST";

// An absent entry and an empty one both give an empty string, which the probe takes as "none".
std::string EnvOf(const rpc::ResticRepoWire& repo, std::string_view name) {
  auto it = repo.Env.find(std::string(name));
  return it == repo.Env.end() ? std::string() : it->second;
}

bool HasControl(std::string_view s) {
  for (const char c : s) {
    // The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be -61 there,
    // count as less than 0x20 and get an ordinary name refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// ProbeRefused: what must never reach the client's command line or batch.
bool ProbeRefused(const ProbeTarget& t, const std::vector<std::string>& candidates) {
  // A leading "-" would be read as an option by sftp or by the ssh it starts.
  if (t.URL.User.starts_with('-') || t.URL.Host.starts_with('-')) return true;
  // The batch is read line by line, and a line feed in a name would start a command of its own.
  if (HasControl(t.URL.User) || HasControl(t.URL.Host) || HasControl(t.URL.Port)) return true;
  // The host-key text becomes a one-line file. A line break in it would add a second entry that
  // the server could match.
  if (t.KnownHost.find_first_of("\r\n") != std::string::npos) return true;
  for (const auto& c : candidates) {
    // Each candidate stands between double quotes in the batch, so a quote or a backslash in it
    // would change where the path ends.
    if (c.find_first_of("\"\\") != std::string::npos || HasControl(c)) return true;
  }
  return false;
}

// KnownHostFile holds the destination's host-key line alone while the probe runs.
class KnownHostFile {
 public:
  // Returns the owner of a finished file, or an error with nothing left on disk. The object must
  // outlive the sftp run, because its destructor removes the file.
  static base::Result<KnownHostFile> Make(const std::string& line) {
    std::string path = (std::filesystem::temp_directory_path() / "vestrion-known-host-XXXXXX").string();
    // mkostemp replaces the six X in path itself, so path holds the real name afterwards.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; sftp opens the file by its
    // name.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return base::PathError("mkstemp", path, errno);
    // Takes charge of the path before the write, so that a failed or short write still removes the
    // file on the way out.
    KnownHostFile f(path);
    const base::UniqueFd hold(fd);
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return base::PathError("write", path, errno);
    return f;
  }
  // The source is left with an empty path, which its destructor skips. Otherwise the moved-from
  // object would delete the file while the new owner still needs it.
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

// Dial connects to host:port within the timeout and closes the connection again.
base::Result<void> Dial(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are asked for, and the loop below tries them in the order the
  // resolver gives.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  }
  // Frees the address list on each return below, including those in the middle of the loop.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
  // Each failed address overwrites this, so the error returned is that of the last one tried. The
  // first address that connects ends the search.
  base::Error last = base::Errorf("no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect comes back at once and the wait can be limited by poll. The
    // descriptor closes at the end of each round, whether the address worked or not.
    const base::UniqueFd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
      last = base::Errorf("socket: %s", std::strerror(errno));
      continue;
    }
    if (::connect(s.get(), ai->ai_addr, ai->ai_addrlen) == 0) return {};
    if (errno != EINPROGRESS) {
      last = base::Errorf("connect: %s", std::strerror(errno));
      continue;
    }
    pollfd p{.fd = s.get(), .events = POLLOUT, .revents = 0};
    // The wait is 5000 ms for each address, so a host with three silent addresses can take about
    // 15 seconds.
    const int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count()));
    if (n == 0) {
      last = base::Errorf("i/o timeout");
      continue;
    }
    // Being writable says just that the attempt is over. SO_ERROR tells how it ended: 0 is a
    // connection, while a refused port also wakes poll and shows its error here. If poll itself
    // failed, errno is taken instead.
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return {};
    last = base::Errorf("connect: %s", std::strerror(err));
  }
  return last;
}

// CodeOf is what a failed stage failed of: the SSH port not answering, else the code the agent
// answered (restic's failures that it could tell apart), else the agent's failure.
std::string CodeOf(std::string_view stage, const base::Error& err) {
  // Tested first because a failed dial brings a plain error without an agent's code, which would
  // otherwise end up as "agent_failed".
  if (stage == "connect") return "unreachable";
  // "handler_error" tells nothing about the cause, so it is not passed on and falls through to the
  // general codes below.
  if (const auto* answer = err.As<rpc::Error>(); answer != nullptr && answer->Code != "handler_error")
    return answer->Code;
  if (err.Is(rpc::ErrUnreachable)) return "agent_unreachable";
  return "agent_failed";
}

TestResult Failure(std::string stage, const base::Error& err, std::optional<std::string> note) {
  // The code is worked out before stage is moved into the result, since CodeOf still has to read
  // it.
  std::string code = CodeOf(stage, err);
  return {.OK = false,
          .Stage = std::move(stage),
          .Code = std::move(code),
          .Error = err.Message(),
          .Note = std::move(note),
          .RepoURL = {}};
}

// The real runner is created on first use and shared by later requests. A runner set in the routes
// takes its place, which lets tests script the answers.
base::Runner& RunnerOf(const BackupRoutes& d) {
  static base::ExecRunner exec;
  return d.Runner != nullptr ? *d.Runner : exec;
}

}  // namespace

std::optional<SFTPURL> ParseSFTPURL(std::string_view url) {
  if (!url.starts_with("sftp:")) return std::nullopt;
  const std::string_view rest = url.substr(5);
  // The last ":/" splits off an absolute path: "sftp:bob@h:2222:/srv/r" gives path "/srv/r" and
  // login "bob@h:2222". Without one, the last colon splits off a relative path:
  // "sftp:bob@h:2222:r" gives path "r" and the same login. Searching from the end keeps the port
  // with the host.
  size_t sep = rest.rfind(":/");
  if (sep == std::string_view::npos) sep = rest.rfind(':');
  if (sep == std::string_view::npos) return std::nullopt;
  SFTPURL u;
  // Skips the colon alone, so an absolute path keeps its leading slash. ResolveRelativeSFTPPath
  // tells the two kinds apart by it.
  u.Path = std::string(rest.substr(sep + 1));
  const std::string_view login = rest.substr(0, sep);
  const size_t at = login.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  u.User = std::string(login.substr(0, at));
  const std::string_view host = login.substr(at + 1);
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    u.Host = std::string(host.substr(0, colon));
    u.Port = std::string(host.substr(colon + 1));
  } else {
    u.Host = std::string(host);
  }
  // A port may be missing, the other three may not: "sftp:@h:/r" has no user and is turned down.
  if (u.User.empty() || u.Host.empty() || u.Path.empty()) return std::nullopt;
  return u;
}

// Reads the client's mixed output without counting commands: lines that start with "/" are taken
// as realpath answers. Given "/home/bob" and "/home/bob/r" for user bob and path "r", LoginDir is
// the first line and Picked the second, because "/home/bob/r" is the first candidate.
ProbeResult ParseSFTPProbe(std::string_view output, const std::vector<std::string>& candidates) {
  ProbeResult res{.LoginDir = {}, .Picked = {}, .Tried = candidates};
  std::vector<std::string> lines;
  for (size_t start = 0; start <= output.size();) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    lines.emplace_back(base::Trim(output.substr(start, nl - start)));
    start = nl + 1;
  }
  std::vector<std::string> resolved;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with('/')) continue;
    // The batch asks for "." before anything else, so the first absolute line is taken as the
    // login directory.
    if (res.LoginDir.empty()) res.LoginDir = lines[i];
    bool refused = false;
    for (size_t back = 1; back <= 3 && back <= i; ++back) {
      const std::string& prev = lines[i - back];
      if (prev.find("Couldn't") != std::string::npos || prev.find("Permission denied") != std::string::npos) {
        refused = true;
      }
    }
    if (!refused) resolved.push_back(lines[i]);
  }
  // The order of the candidates decides, not that of the output, so callers must put the one they
  // prefer first.
  for (const auto& c : candidates) {
    // The slash in front makes the match end on whole names: candidate "r" fits "/data/r" but not
    // "/data/xr". An absolute candidate also fits when the server puts a longer path before it.
    const std::string tail = "/" + (c.starts_with('/') ? c.substr(1) : c);
    for (const auto& line : resolved) {
      if (line == c || line.ends_with(tail)) {
        res.Picked = line;
        return res;
      }
    }
  }
  return res;
}

std::vector<std::string> ProbeArgv(const ProbeTarget& t, const std::string& known_hosts_file) {
  std::vector<std::string> argv;
  // With -e sshpass takes the password from SSHPASS, which ProbeSFTPPath sets under the same
  // condition. The two must stay in step.
  if (!t.Password.empty()) argv = {"sshpass", "-e"};
  // The last "-o" belongs to the first value that either branch below appends, so nothing may be
  // put in between.
  argv.insert(argv.end(), {"sftp", "-o", "ConnectTimeout=5", "-o"});
  // With the destination's own host-key line the server must match it; the password goes
  // nowhere else.
  if (known_hosts_file.empty()) {
    // With no host-key line to compare, a new key is accepted, and /dev/null means it is not
    // remembered for the next run.
    argv.insert(argv.end(), {"StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=/dev/null"});
  } else {
    argv.insert(argv.end(), {"StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=" + known_hosts_file});
  }
  // "-F /dev/null" keeps the panel user's own ssh settings out of the probe, and "-b -" makes sftp
  // read its commands from standard input, where the batch is sent.
  argv.insert(argv.end(), {"-o", "LogLevel=ERROR", "-F", "/dev/null", "-b", "-"});
  if (!t.URL.Port.empty() && t.URL.Port != "22") argv.insert(argv.end(), {"-P", t.URL.Port});
  argv.push_back(t.URL.User + "@" + t.URL.Host);
  return argv;
}

ProbeResult ProbeSFTPPath(const base::Context& ctx, base::Runner& runner, const ProbeTarget& t,
                          const std::vector<std::string>& candidates) {
  // An empty result is how the probe says that it learned nothing. The caller then finds neither a
  // picked path nor a login directory and reports an error.
  if (ProbeRefused(t, candidates)) return ProbeResult{.LoginDir = {}, .Picked = {}, .Tried = candidates};
  // Declared at function level so that the file outlives the run: in the block below it would be
  // deleted before sftp could read it.
  std::optional<KnownHostFile> known;
  if (!t.KnownHost.empty()) {
    auto f = KnownHostFile::Make(t.KnownHost);
    // If the file cannot be written the probe is dropped, rather than run without the host key the
    // destination asks for.
    if (!f) return ProbeResult{.LoginDir = {}, .Picked = {}, .Tried = candidates};
    known.emplace(std::move(*f));
  }
  // The "-" lets the batch go on after a command fails, which matters as mkdir fails for a
  // directory that exists. The "@" stops sftp from echoing the command, so its text does not mix
  // with the answers.
  std::string batch = "-@realpath .\n";
  for (const auto& c : candidates) batch += "-@mkdir \"" + c + "\"\n-@realpath \"" + c + "\"\n";
  batch += "bye\n";
  base::Command cmd{.Argv = ProbeArgv(t, known ? known->Path() : std::string()),
                    .Env = {},
                    .ClearEnv = false,
                    .StdinData = std::move(batch)};
  // The password only ever travels in the environment, never as an argument.
  if (!t.Password.empty()) cmd.Env.push_back("SSHPASS=" + t.Password);
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
  auto res = runner.Run(probe_ctx, cmd);
  cancel();
  // The combined output is needed because the parser judges a path by the error lines just before
  // it. A run that fails counts as empty output, and the exit code is not looked at.
  return ParseSFTPProbe(res ? res->Combined : std::string(), candidates);
}

base::Result<Resolved> ResolveRelativeSFTPPath(const base::Context& ctx, base::Runner& runner,
                                               std::string_view url, const std::string& password,
                                               const std::string& known_host) {
  const auto u = ParseSFTPURL(url);
  // An absolute path, or a URL that cannot be split, comes back unchanged with an empty note and
  // without starting a program.
  if (!u || u->Path.starts_with('/')) return Resolved{.URL = std::string(url), .Note = {}};
  // For user bob and path "r" these are "/home/bob/r", "/home/bob" and "r", in order of
  // preference.
  const std::vector<std::string> candidates = {"/home/" + u->User + "/" + u->Path, "/home/" + u->User,
                                               u->Path};
  const ProbeResult probe =
      ProbeSFTPPath(ctx, runner, {.URL = *u, .Password = password, .KnownHost = known_host}, candidates);
  std::string chosen = probe.Picked;
  // When no candidate was confirmed, the path is placed under the login directory. Trailing
  // slashes go first, so "/data/" and "r" give "/data/r", and a login directory of "/" gives "/r".
  if (chosen.empty() && !probe.LoginDir.empty()) {
    std::string dir = probe.LoginDir;
    while (dir.ends_with('/')) dir.pop_back();
    chosen = dir + "/" + u->Path;
  }
  if (chosen.empty()) return base::Errorf("no writable candidate found");
  // Rebuilds the URL with the port if it had one: "sftp:bob@h:2222:r" becomes
  // "sftp:bob@h:2222:/home/bob/r". ParseSFTPURL splits that form again, now as absolute.
  std::string out = "sftp:" + u->User + "@" + u->Host;
  if (!u->Port.empty()) out += ":" + u->Port;
  out += ":" + chosen;
  return Resolved{.URL = std::move(out),
                  .Note = base::Format("resolved %q → %s (login dir reported as %q, tried %s)", u->Path,
                                       chosen, probe.LoginDir, base::Join(probe.Tried, ", "))};
}

base::Result<void> PreflightSFTP(std::string_view url) {
  if (!url.starts_with("sftp:")) return {};
  const std::string_view rest = url.substr(5);
  const size_t sep = rest.rfind(":/");
  if (sep == std::string_view::npos) return {};
  const std::string_view login = rest.substr(0, sep);
  const size_t at = login.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view hostport = login.substr(at + 1);
  std::string host(hostport);
  std::string port = "22";
  if (const size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  }
  // This form is just for the error text, with brackets around a host that contains colons. Dial
  // gets host and port apart.
  const std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  if (auto ok = Dial(host, port); !ok) return base::Errorf("cannot reach %s: %w", addr, ok.error());
  return {};
}

// The record is taken by value because a resolved path replaces its URL, and both agent calls must
// then use the new one. The stages run in a fixed order, and the first that fails names the
// result.
DestTestOutcome RunDestTest(const base::Context& parent, const BackupRoutes& d, rpc::ResticRepoWire repo,
                            std::string_view kind) {
  auto [ctx, cancel] = base::WithTimeout(parent, kTestTimeout);
  // A failed test is still a request that was carried out, so it answers 200 with OK false, and
  // the page reads the stage and code from the body.
  const auto fail = [&](TestResult t) {
    cancel();
    // The page words the code; the whole text goes to the log too.
    d.Log.Warn("destination test failed", {{"stage", t.Stage}, {"code", t.Code}, {"err", t.Error}});
    return DestTestOutcome{.OK = false, .Answer = handler::JSON(200, t), .URL = {}, .Note = {}};
  };
  std::string note;
  if (kind == "sftp") {
    if (auto ok = PreflightSFTP(repo.URL); !ok) return fail(Failure("connect", ok.error(), std::nullopt));
    auto resolved = ResolveRelativeSFTPPath(ctx, RunnerOf(d), repo.URL, EnvOf(repo, kPasswordEnv),
                                            EnvOf(repo, kKnownHostEnv));
    // A path that cannot be resolved does not end the test: the URL goes to the agent as it was
    // given, and the agent's answer decides.
    if (resolved && resolved->URL != repo.URL) {
      repo.URL = resolved->URL;
      note = resolved->Note;
    }
  }
  // A panel without an agent reports the same code as one whose agent does not respond,
  // "agent_unreachable".
  if (d.Agent == nullptr) {
    return fail(Failure("init", rpc::ErrUnreachable, note));
  }
  // Init comes first because a new destination has no repository yet, and there would be nothing
  // to list.
  if (auto ok = d.Agent->ResticInit(ctx, rpc::ResticInitReq{.Repo = repo}); !ok) {
    return fail(Failure("init", ok.error(), note));
  }
  if (auto ok = d.Agent->ResticSnapshots(ctx, rpc::ResticSnapshotsReq{.Repo = repo, .Tags = {}}); !ok) {
    return fail(Failure("snapshots", ok.error(), note));
  }
  cancel();
  // The URL and note go back beside the answer so that DestTest can store and audit them without
  // reading the JSON again.
  return DestTestOutcome{
      .OK = true,
      .Answer = handler::JSON(
          200,
          TestResult{.OK = true, .Stage = {}, .Code = {}, .Error = {}, .Note = note, .RepoURL = repo.URL}),
      .URL = repo.URL,
      .Note = note};
}

base::Result<handler::Answer> DestTest(const BackupRoutes& d, httpserver::Request& r) {
  const int64_t id = base::ParseInt<int64_t>(r.PathValue("id")).value_or(0);
  // Zero stands for a missing or malformed id as well as for a literal 0, and all of them are
  // refused before the store is asked.
  if (id == 0) return handler::APIError(400, "bad_id", "id required");
  auto dest = d.Backups.GetBackupDestination(r.Context(), id);
  if (!dest) return handler::APIError(404, "not_found", "destination not found");
  // Decided before the credentials are opened or anything is contacted. It is answered as a failed
  // test with an empty stage, since no stage was reached.
  if (dest->Disabled) {
    return handler::JSON(200, TestResult{.OK = false,
                                         .Stage = {},
                                         .Code = "disabled",
                                         .Error = "destination is disabled; enable it before testing",
                                         .Note = std::nullopt,
                                         .RepoURL = {}});
  }
  if (d.Key == nullptr) {
    return handler::APIError(503, "no_backup_key",
                             "backup key unavailable on this panel; cannot decrypt destination credentials");
  }
  auto creds = OpenCredentials(*d.Key, dest->EncCredentials);
  if (!creds) return handler::Relabel(creds.error(), 500, "decrypt");
  auto outcome = RunDestTest(r.Context(), d, RepoWire(*creds, dest->Kind, dest->RepoURL), dest->Kind);
  // A failed test ends here, so it changes no stored URL and writes no audit entry. The move is
  // spelled out because a member of a local object is not moved by a plain return.
  if (!outcome.OK) return std::move(outcome.Answer);
  // A relative SFTP path resolved once is kept absolute: later tests need no probe.
  if (outcome.URL != dest->RepoURL)
    (void)d.Backups.UpdateBackupDestinationRepoURL(r.Context(), id, outcome.URL);
  // Comes after the URL update, whose outcome is ignored: the test did succeed, and if the new
  // path is not saved the next test resolves it again.
  Audit(d.Audit, r, "backup.destination.test", base::Format("dest:%d", id), "ok", outcome.Note);
  return std::move(outcome.Answer);
}

// Tests settings that have not been saved. The credentials come in plain from the body and are not
// sealed, and nothing is stored or audited; a resolved path reaches the client just through the
// answer's RepoURL and note.
base::Result<handler::Answer> DestTestDryRun(const BackupRoutes& d, httpserver::Request& r) {
  auto text = r.ReadBody();
  if (!text) return handler::Relabel(text.error(), 400, "bad_json");
  auto body = base::json::Unmarshal<DestinationBody>(*text);
  if (!body) return handler::Relabel(body.error(), 400, "bad_json");
  if (body->Kind.empty() || body->RepoURL.empty()) {
    return handler::APIError(400, "missing_fields", "kind and repo_url are required");
  }
  // Missing credentials are treated as an empty map, the same as a stored destination that was
  // created without them.
  auto outcome =
      RunDestTest(r.Context(), d,
                  RepoWire(body->Credentials.value_or(Credentials{}), body->Kind, body->RepoURL), body->Kind);
  return std::move(outcome.Answer);
}

}  // namespace vestrion::api::backups
