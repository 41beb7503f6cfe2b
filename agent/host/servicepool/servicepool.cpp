#include "agent/host/servicepool/servicepool.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "agent/host/conffile/conffile.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::servicepool {
namespace {

namespace fs = std::filesystem;

// An application is used by the panel's own people, a few at a time.
constexpr int kMaxChildren = 5;

std::optional<Identity> LookUp(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return Identity{.UID = found->pw_uid, .GID = found->pw_gid};
}

// Tokens splits a configuration text into nginx's tokens: words, ";", "{" and "}", without
// comments. Quoted words are not needed for the directive read here.
std::vector<std::string_view> Tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      i = std::min(text.find('\n', i), text.size());
    } else if (c == ';' || c == '{' || c == '}') {
      out.push_back(text.substr(i, 1));
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      const size_t end = std::min(text.find_first_of(" \t\r\n;{}#", i), text.size());
      out.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// OwnedDir makes name in the directory open at parent (or finds it there), refusing a link or
// anything but a directory, and gives it to id with mode 0700.
base::Result<base::UniqueFd> OwnedDir(int parent, const std::string& name, const std::string& path,
                                      const Identity& id) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return base::PathError("mkdir", path, errno);
  base::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return base::PathError("open", path, errno);
  if (::fchown(dir.get(), id.UID, id.GID) != 0) return base::PathError("chown", path, errno);
  if (::fchmod(dir.get(), 0700) != 0) return base::PathError("chmod", path, errno);
  return dir;
}

}  // namespace

Front FrontOf(std::string_view nginx_conf) {
  const std::vector<std::string_view> tokens = Tokens(nginx_conf);
  int depth = 0;
  bool at_start = true;  // the token begins a directive
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view t = tokens[i];
    if (t == "{") {
      ++depth;
      at_start = true;
    } else if (t == "}") {
      --depth;
      at_start = true;
    } else if (t == ";") {
      at_start = true;
    } else if (at_start && depth == 0 && t == "user" && i + 1 < tokens.size() && tokens[i + 1] != ";") {
      const std::string user(tokens[i + 1]);
      const bool grouped = i + 2 < tokens.size() && tokens[i + 2] != ";";
      return {.User = user, .Group = grouped ? std::string(tokens[i + 2]) : user};
    } else {
      at_start = false;
    }
  }
  return {.User = "nobody", .Group = "nogroup"};
}

std::string TempDir(const Spec& spec) {
  return spec.Home + "/tmp";
}
std::string UploadDir(const Spec& spec) {
  return spec.Home + "/upload";
}
std::string SessionDir(const Spec& spec) {
  return spec.Home + "/sessions";
}

std::string RenderPool(const Spec& spec, const Front& front, std::string_view socket) {
  conffile::Lines l;
  l.Add("; Managed by vestrion-agent. Do not edit by hand.");
  l.Addf("; %s: its own user, reachable by nginx alone.", spec.Name);
  l.Addf("[vestrion-%s]", spec.Name);
  l.Addf("user = %s", spec.User);
  l.Addf("group = %s", spec.User);
  l.Addf("listen = %s", socket);
  l.Addf("listen.owner = %s", front.User);
  l.Addf("listen.group = %s", front.Group);
  l.Add("listen.mode = 0660");
  l.Add("");
  l.Add("pm = ondemand");
  l.Addf("pm.max_children = %d", kMaxChildren);
  l.Add("pm.process_idle_timeout = 30s");
  l.Add("");
  // Nothing of it goes to the host's shared /tmp or session directory, where other users
  // would find its sessions (which hold the signed-on credentials) and temporary files.
  l.Addf("env[TMPDIR] = %s", TempDir(spec));
  l.Addf("php_admin_value[sys_temp_dir] = %s", TempDir(spec));
  l.Addf("php_admin_value[upload_tmp_dir] = %s", UploadDir(spec));
  l.Addf("php_admin_value[session.save_path] = %s", SessionDir(spec));
  // The distribution's session clean-up knows only the session directories of php.ini.
  l.Add("php_admin_value[session.gc_probability] = 1");
  return l.Take();
}

Manager::Manager(base::Runner& runner, Paths paths) : runner_(runner), paths_(std::move(paths)) {}

std::string Manager::PoolPath(const Spec& spec) const {
  return base::Format("%s/%s/fpm/pool.d/vestrion-%s.conf", paths_.PoolRoot, spec.Version, spec.Name);
}

std::string Manager::SocketPath(const Spec& spec) const {
  return base::Format("%s/vestrion-%s.sock", paths_.RunDir, spec.Name);
}

base::Result<Identity> Manager::EnsureUser(const base::Context& ctx, const Spec& spec) {
  if (auto id = LookUp(spec.User)) return *id;
  auto run = base::RunAccountTool(
      runner_, ctx,
      {.Argv = {"useradd", "--system", "--user-group", "--no-create-home", "--home-dir", spec.Home, "--shell",
                "/usr/sbin/nologin", "--comment", spec.Comment, spec.User}});
  if (!run) return base::Errorf("servicepool: useradd %s: %w", spec.User, run.error());
  if (base::Error err = run->ExitErr())
    return base::Errorf("servicepool: useradd %s: %w (%s)", spec.User, err, base::Trim(run->Combined));
  if (auto id = LookUp(spec.User)) return *id;
  return base::Errorf("servicepool: user %q is missing after useradd", spec.User);
}

base::Result<void> Manager::PrepareDirs(const Spec& spec, const Identity& id) {
  const fs::path home(spec.Home);
  const std::string parent = home.parent_path().string();
  if (auto made = base::MkdirAll(parent, 0755); !made) return base::Errorf("servicepool: %w", made.error());
  base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return base::Errorf("servicepool: %w", base::PathError("open", parent, errno));
  auto home_fd = OwnedDir(parent_fd.get(), home.filename().string(), spec.Home, id);
  if (!home_fd) return base::Errorf("servicepool: %w", home_fd.error());
  for (const std::string& dir : {TempDir(spec), UploadDir(spec), SessionDir(spec)}) {
    auto made = OwnedDir(home_fd->get(), fs::path(dir).filename().string(), dir, id);
    if (!made) return base::Errorf("servicepool: %w", made.error());
  }
  return {};
}

std::string Manager::Render(const Spec& spec) const {
  return RenderPool(spec, FrontOf(base::ReadFile(paths_.NginxConf).value_or("")), SocketPath(spec));
}

bool Manager::UpToDate(const Spec& spec) const {
  auto pool = base::ReadFile(PoolPath(spec));
  return pool && *pool == Render(spec);
}

bool Manager::Serves(std::string_view snippet, const Spec& spec) const {
  return snippet.find("fastcgi_pass unix:" + SocketPath(spec) + ";") != std::string_view::npos &&
         UpToDate(spec);
}

base::Result<std::string> Manager::Apply(const base::Context& ctx, const Spec& spec) {
  auto id = EnsureUser(ctx, spec);
  if (!id) return id.error();
  if (auto prepared = PrepareDirs(spec, *id); !prepared) return prepared.error();
  const std::string socket = SocketPath(spec);
  const std::string program = base::Format("php-fpm%s", spec.Version);
  const std::string conf = base::Format("%s/%s/fpm/php-fpm.conf", paths_.PoolRoot, spec.Version);
  const auto test = [&]() -> base::Result<void> {
    auto run = runner_.Run(ctx, {.Argv = {program, "-t", "--fpm-config", conf}});
    if (!run) return base::Errorf("servicepool: %s -t: %w", program, run.error());
    if (base::Error err = run->ExitErr())
      return base::Errorf("servicepool: %s -t: %w (%s)", program, err, base::Trim(run->Combined));
    return {};
  };
  if (auto applied = conffile::Apply(PoolPath(spec), Render(spec), {.Service = "servicepool", .Test = test});
      !applied)
    return applied.error();
  return socket;
}

}  // namespace vestrion::agent::servicepool
