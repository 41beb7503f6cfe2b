// vestrion-sftp-chroot: SFTP for a hosting account, confined to its own home. Installed
// set-user-id root and run by the SSH jail wrapper after sshd has set the real uid to the
// account's, it takes its whole input from the real uid (no arguments, no environment): it
// checks that the caller is a hosting account, builds a private mount namespace in which a
// per-account directory holds the home, read-only system directories, four device nodes and
// minimal user and group files, makes that directory its root, drops every privilege to the
// account, proves the drop, and becomes the system's sftp-server.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/host/hostuser/hostuser.h"
#include "pkg/base/error.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/result.h"

namespace {

using namespace vestrion;  // NOLINT(google-build-using-namespace)

constexpr uid_t kFirstHostingUID = agent::hostuser::kFirstHostingUID;
constexpr std::string_view kHostingGroup = agent::hostuser::kHostingGroup;
constexpr std::string_view kBase = "/run/vestrion/sftp";
// Not every host has all of these; PrepareRoot skips an entry that does not exist. The two /etc
// entries are bound one by one, so that /etc itself stays an ordinary directory of the new root,
// where WriteMinimalNSS can put its own files.
constexpr std::array<std::string_view, 7> kReadOnlyPaths = {
    "/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc/ld.so.cache", "/etc/alternatives"};
constexpr std::array<std::string_view, 4> kDevices = {"/dev/null", "/dev/zero", "/dev/urandom",
                                                      "/dev/random"};
// Tried in this order by FindSFTPServer, and the first usable one is taken.
constexpr std::array<std::string_view, 3> kSFTPServers = {
    "/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server", "/usr/libexec/sftp-server"};

using User = agent::hostuser::FileUser;
using Group = agent::hostuser::FileGroup;

// The host's files are read directly: a set-user-id program loads no name-service modules.
constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";

base::Result<User> LookupUser(uid_t uid) {
  return agent::hostuser::ReadUserFile(kPasswdFile, uid);
}

base::Result<std::vector<Group>> ReadGroups() {
  return agent::hostuser::ReadGroupFile(kGroupFile);
}

// An account qualifies if the hosting group is its primary group or lists it as a member. An
// unreadable file, a missing user or a missing group is an error, so the caller refuses rather
// than guesses.
base::Result<User> RequireHostingAccount(uid_t uid) {
  auto user = LookupUser(uid);
  if (!user) return base::Errorf("uid %d does not resolve to a user: %w", uid, user.error());
  auto groups = ReadGroups();
  if (!groups) return base::Errorf("group ids for uid %d: %w", uid, groups.error());
  const Group* hosting = nullptr;
  for (const Group& g : *groups) {
    // The loop does not stop at a match, so with duplicate names the last entry counts.
    if (g.Name == kHostingGroup) hosting = &g;
  }
  if (hosting == nullptr)
    return base::Errorf("group %s not found: %w", kHostingGroup,
                        base::Errorf("unknown group %s", kHostingGroup));
  if (user->GID == hosting->GID) return user;
  // The user's group ids: its primary group and every group that lists it.
  for (const Group& g : *groups) {
    // Entries are matched by group id, not name, so a member listed under another name for the
    // same id is accepted as well.
    if (g.GID != hosting->GID) continue;
    for (const std::string& m : g.Members) {
      if (m == user->Name) return user;
    }
  }
  return base::Errorf("uid %d is not a member of %s", uid, kHostingGroup);
}

std::string GroupName(gid_t gid, const std::string& fallback) {
  // This reads the host's group file, so it has to run before the chroot. A failed read and an
  // unlisted id both end in the fallback.
  auto groups = ReadGroups();
  if (groups) {
    for (const Group& g : *groups) {
      if (g.GID == gid) return g.Name;
    }
  }
  return fallback;
}

// ErrCause is the innermost error of a chain of wrappings.
base::Error ErrCause(base::Error e) {
  while (!e.Causes().empty()) e = e.Causes().front();
  return e;
}

bool IsNoEntry(const base::Error& e) {
  // The functions here wrap errno errors in messages with %w, so the errno has to be looked for at
  // the bottom of the chain.
  return base::ErrnoOf(ErrCause(e)) == ENOENT;
}

// MkdirP makes path and its missing parents with mode 0755; the error is the bare errno's.
base::Result<void> MkdirP(const std::string& path) {
  std::string at;
  // For "/run/vestrion/sftp" the parts are "/", "run", "vestrion" and "sftp", so at grows through
  // "/run" and "/run/vestrion" to the full path. A directory that already exists is accepted and
  // keeps its mode and owner.
  for (const auto& part : std::filesystem::path(path)) {
    at = (std::filesystem::path(at) / part).string();
    if (at == "/") continue;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return base::SysError(errno);
  }
  return {};
}

std::string ParentOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The file system type and data are null because the calls here only bind, remount or change
// propagation; none of them mounts a new file system.
base::Result<void> Mount(const char* source, const std::string& target, unsigned long flags) {
  if (::mount(source, target.c_str(), nullptr, flags, nullptr) != 0) return base::SysError(errno);
  return {};
}

// A file or device can only be bound over an existing file, so this makes an empty one. There is
// no O_TRUNC, so an existing file keeps its content, and O_NOFOLLOW refuses a symbolic link as the
// last component.
base::Result<void> Touch(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::SysError(errno);
  return {};
}

base::Result<std::string> FindSFTPServer() {
  for (std::string_view c : kSFTPServers) {
    struct stat st {};
    // stat follows links, so a link to an executable counts. Any one of the three execute bits is
    // enough.
    if (::stat(std::string(c).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
      return std::string(c);
  }
  std::string list = "[";
  for (size_t i = 0; i < kSFTPServers.size(); ++i) {
    if (i > 0) list += ' ';
    list += kSFTPServers[i];
  }
  return base::Errorf("no sftp-server binary found in %s", list + "]");
}

// Makes host_path appear at the same path under root: a link is recreated, while a directory or
// file gets an empty target and a bind mount over it. An absent host_path fails at lstat with
// ENOENT, which PrepareRoot recognises through IsNoEntry.
base::Result<void> BindReadOnly(const std::string& host_path, const std::string& root) {
  const std::string target = root + host_path;
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0)
    return base::Errorf("stat %s: %w", host_path, base::SysError(errno));
  // The link is copied with its text unchanged instead of being followed. Where /bin is a link to
  // usr/bin, the new root gets the same link, and it resolves inside the root to the bound /usr.
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink(host_path, ec);
    if (ec) return base::Errorf("readlink %s: %w", host_path, base::SysError(ec.value()));
    if (auto r = MkdirP(ParentOf(target)); !r)
      return base::Errorf("mkdir %s: %w", ParentOf(target), r.error());
    if (::symlink(link.c_str(), target.c_str()) != 0 && errno != EEXIST)
      return base::Errorf("symlink %s -> %s: %w", target, link.string(), base::SysError(errno));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    if (auto r = MkdirP(target); !r) return base::Errorf("mkdir %s: %w", target, r.error());
  } else {
    if (auto r = MkdirP(ParentOf(target)); !r)
      return base::Errorf("mkdir %s: %w", ParentOf(target), r.error());
    if (auto r = Touch(target); !r) return base::Errorf("touch %s: %w", target, r.error());
  }
  if (auto r = Mount(host_path.c_str(), target, MS_BIND | MS_REC); !r)
    return base::Errorf("bind %s: %w", host_path, r.error());
  // Linux ignores these flags on the call that creates a bind mount, so they take a second call
  // that remounts it. Without it the target would be as writable as the host's own mount.
  if (auto r = Mount(nullptr, target, MS_BIND | MS_REC | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV); !r)
    return base::Errorf("remount ro %s: %w", host_path, r.error());
  return {};
}

base::Result<void> BindDevice(const std::string& device, const std::string& root) {
  const std::string target = root + device;
  struct stat st {};
  if (::lstat(device.c_str(), &st) != 0) return base::Errorf("stat %s: %w", device, base::SysError(errno));
  // Anything but a device node at this path is refused, so an ordinary file is never bound in its
  // place.
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return base::Errorf("%s is not a device node", device);
  if (auto r = MkdirP(ParentOf(target)); !r) return base::Errorf("mkdir %s: %w", ParentOf(target), r.error());
  if (auto r = Touch(target); !r) return base::Errorf("touch %s: %w", target, r.error());
  if (auto r = Mount(device.c_str(), target, MS_BIND); !r)
    return base::Errorf("bind %s: %w", device, r.error());
  // MS_NODEV is left out here, unlike in the other remounts, because it would make the device
  // impossible to open.
  if (auto r = Mount(nullptr, target, MS_BIND | MS_REMOUNT | MS_NOSUID); !r)
    return base::Errorf("remount nosuid %s: %w", device, r.error());
  return {};
}

// NoLineBreaksOrColons keeps a passwd field from splitting the line or its fields.
std::string NoLineBreaksOrColons(std::string s) {
  // The characters are removed, not replaced: "Shop: A" becomes "Shop A", and the passwd line
  // keeps its seven fields.
  std::erase_if(s, [](char c) { return c == '\n' || c == '\r' || c == ':'; });
  return s;
}

base::Result<void> WriteRootFile(const std::string& etc, const std::string& name, std::string_view content) {
  const std::string path = etc + "/" + name;
  if (auto r = base::WriteFileAtomic(path, content, {.Mode = 0644, .UID = 0, .GID = 0}); !r)
    return base::Errorf("write chroot /etc/%s: %w", name, r.error());
  if (::chown(path.c_str(), 0, 0) != 0)
    return base::Errorf("chown chroot /etc/%s: %w", name, base::SysError(errno));
  return {};
}

// Gives name lookups inside the new root one user and one group. For user shop with uid and gid
// 12345 and an empty Gecos, the passwd line is "shop:x:12345:12345::/home:/usr/sbin/nologin". The
// home is /home because that is where PrepareRoot binds it.
base::Result<void> WriteMinimalNSS(const std::string& root, const User& user, uid_t uid) {
  const std::string etc = root + "/etc";
  if (auto r = MkdirP(etc); !r) return base::Errorf("mkdir chroot /etc: %w", r.error());
  const std::string group = GroupName(user.GID, user.Name);
  if (auto r = WriteRootFile(etc, "nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n"); !r)
    return r;
  if (auto r = WriteRootFile(etc, "passwd",
                             base::Format("%s:x:%d:%d:%s:/home:/usr/sbin/nologin\n", user.Name, uid, user.GID,
                                          NoLineBreaksOrColons(user.Gecos)));
      !r)
    return r;
  return WriteRootFile(etc, "group", base::Format("%s:x:%d:\n", group, user.GID));
}

// Builds the tree in an order that matters: old remains go first, then the home is bound, then the
// system directories and devices. It must run in the private mount namespace, or the mounts would
// show up on the host.
base::Result<void> PrepareRoot(const std::string& root, const std::string& home, const std::string& server) {
  const std::string base(kBase);
  if (auto r = MkdirP(base); !r) return base::Errorf("mkdir chroot base: %w", r.error());
  // MkdirP leaves an existing directory as it is, so mode and owner are set each time. With 0700,
  // other users of the host cannot reach the trees by path; the session itself does not pass
  // through here after the chroot.
  if (::chmod(base.c_str(), 0700) != 0) return base::Errorf("chmod chroot base: %w", base::SysError(errno));
  if (::chown(base.c_str(), 0, 0) != 0) return base::Errorf("chown chroot base: %w", base::SysError(errno));

  std::error_code ignored;
  // This has to come before the home is bound, since afterwards it would delete the account's
  // files. The error can be ignored because the mkdir that follows fails if anything is left at
  // root.
  std::filesystem::remove_all(root, ignored);
  if (::mkdir(root.c_str(), 0755) != 0) return base::Errorf("mkdir chroot dir: %w", base::SysError(errno));
  if (::chown(root.c_str(), 0, 0) != 0) return base::Errorf("chown chroot dir: %w", base::SysError(errno));
  const std::string mount_point = root + "/home";
  if (::mkdir(mount_point.c_str(), 0755) != 0)
    return base::Errorf("mkdir mount point: %w", base::SysError(errno));
  if (::chown(mount_point.c_str(), 0, 0) != 0)
    return base::Errorf("chown mount point: %w", base::SysError(errno));

  if (auto r = Mount(home.c_str(), mount_point, MS_BIND | MS_REC); !r)
    return base::Errorf("bind %s -> %s: %w", home, mount_point, r.error());
  // The home stays writable, so the account can upload, but set-user-id bits and device nodes on
  // this mount have no effect.
  if (auto r = Mount(nullptr, mount_point, MS_BIND | MS_REC | MS_REMOUNT | MS_NOSUID | MS_NODEV); !r)
    return base::Errorf("remount nosuid,nodev %s: %w", mount_point, r.error());

  std::vector<std::string> read_only(kReadOnlyPaths.begin(), kReadOnlyPaths.end());
  const std::string server_dir = ParentOf(server);
  for (const std::string& p : read_only) {
    if (auto r = BindReadOnly(p, root); !r && !IsNoEntry(r.error())) return r;
  }
  // The server's own directory must be there, whatever else is missing.
  if (auto r = BindReadOnly(server_dir, root); !r) return r;
  for (std::string_view d : kDevices) {
    // Only a missing device is skipped; any other failure ends the setup.
    if (auto r = BindDevice(std::string(d), root); !r && !IsNoEntry(r.error())) return r;
  }
  return {};
}

// The order is fixed: setgroups and setgid need root's privilege, so setuid comes last. Called as
// root, setuid changes the real, effective and saved ids together, which leaves no way back.
base::Result<void> DropTo(uid_t uid) {
  // The group id is the uid's number, not the GID from the passwd file, and it replaces all
  // supplementary groups the process came with.
  const gid_t gid = uid;
  if (::setgroups(1, &gid) != 0) return base::Errorf("setgroups: %w", base::SysError(errno));
  if (::setgid(gid) != 0) return base::Errorf("setgid %d: %w", gid, base::SysError(errno));
  if (::setuid(uid) != 0) return base::Errorf("setuid %d: %w", uid, base::SysError(errno));
  if (::getuid() != uid || ::geteuid() != uid)
    return base::Errorf("post-drop uid check failed (uid=%d euid=%d want=%d)", ::getuid(), ::geteuid(), uid);
  if (::getgid() != gid || ::getegid() != gid)
    return base::Errorf("post-drop gid check failed (gid=%d egid=%d want=%d)", ::getgid(), ::getegid(), gid);
  // Here success is the failure: a process that can become root again has not given up its
  // privileges, so the server must not start.
  if (::setuid(0) == 0)
    return base::Errorf("post-drop privilege escalation possible (setuid(0) succeeded) — aborting");
  return {};
}

// Checks the caller first, then builds the root, enters it, drops privileges and starts the
// server. Success replaces the process, so any return carries an error. An early return needs no
// unmounting, because the mounts belong to this process's own namespace and go away with it.
base::Result<void> Run() {
  const uid_t uid = ::getuid();
  if (uid < kFirstHostingUID)
    return base::Errorf("refusing: real uid %d below hosting range %d", uid, kFirstHostingUID);
  // Creating the namespace, mounting, chroot and changing ids all need root, so a wrongly
  // installed helper stops here with a clear message.
  if (::geteuid() != 0)
    return base::Errorf("refusing: not running with root privilege (euid %d); helper must be setuid-root",
                        ::geteuid());
  auto user = RequireHostingAccount(uid);
  if (!user) return user.error();
  // The home follows from the uid alone, whatever home the passwd file names: uid 12345 has
  // /home/u12345.
  const std::string home = base::Format("/home/u%d", uid);
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Errorf("home %s missing or not a directory", home);
  // The panel's suspension closes SFTP as it closes the account's other ways in.
  auto suspended = agent::hostuser::Suspended(std::string(agent::hostuser::kPanelDB), uid);
  // An unreadable status refuses the login as a suspension does, so a fault in the panel's
  // database does not let a suspended account in.
  if (!suspended)
    return base::Errorf("refusing: account status of uid %d unavailable: %w", uid, suspended.error());
  if (*suspended) return base::Errorf("refusing: the account of uid %d is suspended", uid);

  // The tree below is built with exact modes; the caller's umask is given back to the server.
  const mode_t caller_umask = ::umask(022);
  // This comes before every mount below; without a namespace of its own the process would change
  // the host's mount table.
  if (::unshare(CLONE_NEWNS) != 0) return base::Errorf("unshare mount ns: %w", base::SysError(errno));
  // Nothing mounted from here on reaches the host; the host's later mounts still arrive.
  if (auto r = Mount(nullptr, "/", MS_REC | MS_SLAVE); !r)
    return base::Errorf("make-rslave /: %w", r.error());

  const std::string root = base::Format("%s/u%d", kBase, uid);
  auto server = FindSFTPServer();
  // Looked up on the host before the tree is built, because PrepareRoot needs the server's
  // directory to bind it.
  if (!server) return server.error();
  if (auto r = PrepareRoot(root, home, *server); !r) return r;
  if (auto r = WriteMinimalNSS(root, *user, uid); !r) return r;

  // Entering the directory first and then making "." the root leaves the working directory inside
  // the new root, so no path back to the host's tree stays open through it.
  if (::chdir(root.c_str()) != 0) return base::Errorf("chdir chroot dir: %w", base::SysError(errno));
  if (::chroot(".") != 0) return base::Errorf("chroot: %w", base::SysError(errno));
  if (::chdir("/home") != 0) return base::Errorf("chdir /home (post-chroot): %w", base::SysError(errno));
  // Privileges are dropped only now because the mounts and the chroot needed them. Everything
  // after this line runs as the account.
  if (auto r = DropTo(uid); !r) return r;

  ::umask(caller_umask);
  const std::array<char*, 2> argv = {server->data(), nullptr};
  // The server gets these two variables and nothing of the caller's environment.
  std::string path_env = "PATH=/usr/bin:/bin";
  std::string home_env = "HOME=/home";
  const std::array<char*, 3> envp = {path_env.data(), home_env.data(), nullptr};
  ::execve(server->c_str(), argv.data(), envp.data());
  // Reached only if execve fails. The path is the one found on the host; it is valid here because
  // its directory was bound at the same place in the new root.
  return base::Errorf("exec sftp-server %s: %w", *server, base::SysError(errno));
}

}  // namespace

int main() {
  // Run does not return when the server starts, so every path through here is a failure and the
  // exit status is always 1.
  const base::Result<void> r = Run();
  const std::string line =
      "vestrion-sftp-chroot: " + (r ? std::string("returned") : r.error().Message()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}
