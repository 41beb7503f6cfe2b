// Kinds used against their tags: the build's tests compile this file and expect one error for
// each refused use, giving its reason, and none for the matching ones.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/declare.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_dns.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::jobs {

void QueueEach(store::sqlite::Conn& conn) {
  const DomainCreate::Payload create{.DomainID = 1, .Req = {.Domain = "example.test"}};
  (void)Enqueue<DomainCreate>(conn, create, 7, "example.test");
  (void)Enqueue<DomainCreate>(conn, {.DomainID = 1}, 7, "example.test");
  (void)Enqueue<AccountSetLimits>(conn, rpc::SetLimitsReq{.UID = 1001}, 7);
  // The payload of another kind of the same family: it carries another request.
  (void)Enqueue<DomainCreate>(conn, DomainDelete::Payload{.DomainID = 1}, 7, "example.test");
  // The payload of another resource's kind.
  (void)Enqueue<DNSZoneDelete>(conn, create, 7, "example.test");
}

void DeclareEach(agentclient::Interface& agent) {
  agentclient::WebInterface& web = agent;
  agentclient::AccountsInterface& users = agent;
  (void)Declare(KindDecl<DomainCreate>{
      .Run = SendReq<&agentclient::WebInterface::CreateDomainConfig, DomainCreate>(web)});
  (void)Declare(KindDecl<AccountSetLimits>{
      .Run = SendPayload<&agentclient::AccountsInterface::SetLimits, AccountSetLimits>(users)});
  // A run that sends what another kind's payload carries.
  (void)Declare(KindDecl<DomainCreate>{
      .Run = SendReq<&agentclient::WebInterface::RemoveDomainConfig, DomainCreate>(web)});
  (void)Declare(KindDecl<AccountSetLimits>{
      .Run = SendPayload<&agentclient::AccountsInterface::CreateAccount, AccountSetLimits>(users)});
}

}  // namespace vestrion::jobs
