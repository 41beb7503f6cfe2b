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

void CheckPasswordPath(const base::Context& ctx, const base::Logger& log, const std::string& socket_path) {
  if (ctx.Wait(std::chrono::seconds(2))) return;
  const bool helper = FileExecutable(kPAMHelperPath);
  const bool hook = PAMHookPresent(kPAMConfigPath);
  const bool reachable = SocketReachable(socket_path);
  if (helper && hook && reachable) return;
  log.Warn("ssh: authd path incomplete — password SFTP/SSH will fail", {{"helper_present", helper},
                                                                        {"pam_hook_present", hook},
                                                                        {"authd_socket_reachable", reachable},
                                                                        {"helper_path", kPAMHelperPath},
                                                                        {"pam_config_path", kPAMConfigPath},
                                                                        {"authd_socket", socket_path}});
}

}  // namespace vestrion::agent::authd
