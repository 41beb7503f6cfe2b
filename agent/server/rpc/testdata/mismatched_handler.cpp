// Handlers that the catalogue refuses: the build's tests compile this file and expect one
// error for each refused registration, giving its reason, and none for the matching one.
#include <string>

#include "agent/server/rpc/rpc.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_core.h"

namespace vestrion::agent {

class Accounts {
 public:
  using Group = rpc::group::Accounts;

  base::Result<rpc::QuotaStatusResp> QuotaStatus(const base::Context& ctx, const rpc::QuotaStatusReq& req);
  // Answers the record of another method.
  base::Result<rpc::CageStatusResp> QuotaStatusWrongAnswer(const base::Context& ctx,
                                                           const rpc::QuotaStatusReq& req);
  // A method of the core group.
  base::Result<rpc::PingResp> Ping(const base::Context& ctx);
  // Takes no record of any method.
  base::Result<rpc::QuotaStatusResp> Raw(const base::Context& ctx, const std::string& params);
};

void Wire(Dispatcher& d, Accounts& group) {
  d.Register<&Accounts::QuotaStatus>(group, "quota_status");
  d.Register<&Accounts::QuotaStatusWrongAnswer>(group, "quota_status");
  d.Register<&Accounts::Ping>(group);
  d.Register<&Accounts::Raw>(group, "raw");
}

}  // namespace vestrion::agent
