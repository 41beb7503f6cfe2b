/*
 * Probes the three pieces of the password login path and logs one warning if they do not all come
 * up in time. Each probe answers a plain yes or no, so a missing file or a failed connection
 * counts as absent rather than as an error. The check blocks its caller between looks and leaves
 * without a word once its context ends.
 */
#include "agent/server/authd/health.h"

#include <sys/stat.h>

#include <chrono>

#include "agent/groups/ssh/jail.h"
#include "pkg/base/fileutil.h"
#include "pkg/rpc/net.h"

namespace vestrion::agent::authd {

bool FileExecutable(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  // Directories usually carry execute bits too, hence the regular-file test.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool PAMHookPresent(const std::string& path) {
  if (path.empty()) return false;
  auto text = base::ReadFile(path);
  return text && text->find(ssh::kPAMBegin) != std::string::npos;
}

bool SocketReachable(const std::string& path) {
  if (path.empty()) return false;
  return rpc::DialUnix(base::Context::Background(), path, std::chrono::milliseconds(200)).has_value();
}

void CheckPasswordPath(const base::Context& ctx, const base::Logger& log, const PasswordPath& path) {
  if (ctx.Wait(path.FirstLook)) return;
  // Settling is counted from after the first look: with the defaults the warning comes no sooner
  // than about 62 seconds in.
  const auto give_up = std::chrono::steady_clock::now() + path.Settle;
  while (true) {
    const bool helper = FileExecutable(path.HelperPath);
    const bool hook = PAMHookPresent(path.PAMConfigPath);
    const bool reachable = SocketReachable(path.SocketPath);
    if (helper && hook && reachable) return;
    // Tested after the probes, so even a zero Settle gets one full look.
    if (std::chrono::steady_clock::now() >= give_up) {
      log.Warn("ssh: authd path incomplete — password SFTP/SSH will fail",
               {{"helper_present", helper},
                {"pam_hook_present", hook},
                {"authd_socket_reachable", reachable},
                {"helper_path", path.HelperPath},
                {"pam_config_path", path.PAMConfigPath},
                {"authd_socket", path.SocketPath}});
      return;
    }
    if (ctx.Wait(path.LookAgain)) return;
  }
}

void CheckPasswordPath(const base::Context& ctx, const base::Logger& log, const std::string& socket_path) {
  CheckPasswordPath(ctx, log, PasswordPath{.SocketPath = socket_path});
}

}  // namespace vestrion::agent::authd
