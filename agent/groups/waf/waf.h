// The WAF handler group: the host-wide ModSecurity engine mode, kept on the engine lines of the
// host's modsecurity.conf (which the host's web set-up provides). A change is tested with nginx
// and put back when the test fails, so the file and the running nginx stay in agreement.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/groups/group.h"
#include "agent/groups/web/nginx/nginx.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_waf.h"

namespace vestrion::agent::waf {

inline constexpr std::string_view kModSecurityConf = "/etc/nginx/modsec/modsecurity.conf";

// IsMode reports whether mode is one of "On", "DetectionOnly" and "Off", exactly.
bool IsMode(std::string_view mode);

// SetEngineMode gives text with every engine line (one that begins, in its first column, with
// "SecRuleEngine" and a blank) replaced whole by "SecRuleEngine <mode>", and how many there
// were. An indented or commented line is no engine line.
std::pair<std::string, int> SetEngineMode(std::string_view text, std::string_view mode);

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::WAF;

  // nginx tests and reloads the server; conf is the ModSecurity configuration file.
  Handlers(base::Logger logger, nginx::Manager& nginx, std::string conf = std::string(kModSecurityConf))
      : logger_(std::move(logger)), nginx_(nginx), conf_(std::move(conf)) {}

  void Register(Dispatcher& d) override;

  base::Result<rpc::WAFSetModeResp> WAFSetMode(const base::Context& ctx, const rpc::WAFSetModeReq& req);

 private:
  base::Logger logger_;
  nginx::Manager& nginx_;
  std::string conf_;
};

// NewGroup builds the group for the main routine's list, with an nginx manager of its own:
// only its test and reload are used, which take no lock, so it need not be the web group's.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::waf
