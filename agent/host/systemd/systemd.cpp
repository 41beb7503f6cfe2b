/*
 * Runs systemctl for the agent and replaces unit files. The state-changing calls build an argument
 * list and pass through one helper, which holds the shared lock and turns a failure into an error
 * with systemctl's own message. The two queries go straight to the runner, without the lock, and
 * answer only yes or no. Writing a unit touches neither lock nor runner: the caller has to reload
 * systemd when told that the file changed.
 */
#include "agent/host/systemd/systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::systemd {
namespace {

// systemctl's status when no such unit is loaded.
constexpr int kNotLoaded = 5;

// Gives the arguments as they appear in error messages: {"stop", "user-1.slice"} becomes "[stop
// user-1.slice]".
std::string ArgList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

}  // namespace

base::Result<void> Manager::RunLocked(const base::Context& ctx, std::vector<std::string> args,
                                      int also_fine) {
  // Held until the function returns, so a second state-changing call waits for the whole systemctl
  // run.
  std::lock_guard lock(lock_);
  std::vector<std::string> argv{"systemctl"};
  // Copied, not moved, because the error message below still needs args.
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = runner_.Run(ctx, {.Argv = std::move(argv)});
  // A run that could not be made has no exit status, so it is never excused here.
  if (also_fine != 0 && run && run->ExitCode == also_fine) return {};
  const base::Error err = run ? run->ExitErr() : run.error();
  if (err) {
    return base::Errorf("systemd: systemctl %s: %w (%s)", ArgList(args), err,
                        run ? base::Trim(run->StderrData) : std::string_view());
  }
  return {};
}

base::Result<void> Manager::DaemonReload(const base::Context& ctx) {
  return RunLocked(ctx, {"daemon-reload"});
}

base::Result<void> Manager::EnableNow(const base::Context& ctx, const std::string& unit) {
  return RunLocked(ctx, {"enable", "--now", unit});
}

base::Result<void> Manager::EnableNow(const base::Context& ctx, const std::vector<std::string>& units) {
  std::vector<std::string> args{"enable", "--now"};
  args.insert(args.end(), units.begin(), units.end());
  return RunLocked(ctx, std::move(args));
}

base::Result<void> Manager::Stop(const base::Context& ctx, const std::string& unit) {
  return RunLocked(ctx, {"stop", unit});
}

base::Result<void> Manager::StopLoaded(const base::Context& ctx, const std::string& unit) {
  return RunLocked(ctx, {"stop", unit}, kNotLoaded);
}

base::Result<void> Manager::Disable(const base::Context& ctx, const std::string& unit) {
  return RunLocked(ctx, {"disable", unit});
}

base::Result<void> Manager::SetProperty(const base::Context& ctx, const std::string& unit,
                                        const std::vector<std::string>& properties) {
  std::vector<std::string> args{"set-property", unit};
  args.insert(args.end(), properties.begin(), properties.end());
  return RunLocked(ctx, std::move(args));
}

bool Manager::IsActive(const base::Context& ctx, const std::string& unit) {
  auto run = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", unit}});
  if (!run) return false;
  // The printed word decides; the exit status is not looked at.
  const std::string_view state = base::Trim(run->StdoutData);
  return state == "active" || state == "activating";
}

bool Manager::IsEnabled(const base::Context& ctx, const std::string& unit) {
  auto run = runner_.Run(ctx, {.Argv = {"systemctl", "is-enabled", unit}});
  // Only this exact word counts, so "enabled-runtime" or "static" reads as not enabled.
  return run && base::Trim(run->StdoutData) == "enabled";
}

base::Result<bool> Manager::WriteUnit(const std::string& path, std::string_view content) {
  // A file that cannot be read, such as a missing one, counts as changed and is written.
  if (auto cur = base::ReadFile(path); cur && *cur == content) return false;
  const auto slash = path.rfind('/');
  // "/a/b.conf" gives "/a", "/b.conf" gives "/", and a bare "b.conf" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto r = base::MkdirAll(dir, 0755); !r) return base::Errorf("systemd: mkdir %s: %w", dir, r.error());
  // The temporary file lies beside its target, because rename cannot cross file systems. mkostemp
  // fills in the X's in place, so tmp then holds the real name.
  std::string tmp = path + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::Errorf("systemd: temp file: %w", base::PathError("open", tmp, errno));
  // The error is built before this runs, so the cleanup cannot disturb the errno it reports.
  auto fail = [&](base::Error e) -> base::Result<bool> {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto w = base::WriteAll(fd.get(), content); !w)
    return fail(base::Errorf("systemd: write %s: %w", tmp, w.error()));
  // mkostemp creates the file with mode 0600.
  if (::fchmod(fd.get(), 0644) != 0) return fail(base::Errorf("systemd: chmod: %w", base::SysError(errno)));
  // Released first, so that fd does not close the descriptor a second time. A close error stops
  // the new content from replacing the old file.
  if (::close(fd.release()) != 0) return fail(base::Errorf("systemd: close temp: %w", base::SysError(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::Errorf("systemd: rename %s -> %s: %w", tmp, path, base::SysError(errno)));
  }
  return true;
}

}  // namespace vestrion::agent::systemd
