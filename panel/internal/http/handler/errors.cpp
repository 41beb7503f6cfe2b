// The one table from the errors of the store and the agent to their answers. A handler
// whose route answers one of them otherwise says so where it returns it (When, Relabel).
#include "panel/internal/store/errors.h"

#include "panel/internal/http/handler/handler.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/envelope.h"

namespace vestrion::handler {
namespace {

bool IsAgentAnswer(const base::Error& err) {
  return err.As<rpc::Error>() != nullptr;
}

// The agent could not be reached, or the call was lost on the way.
bool IsAgentUnreachable(const base::Error& err) {
  return rpc::IsConnError(err) || err.Is(rpc::ErrClientClosed) || err.Is(rpc::ErrSocketRequired);
}

// The named sentinels stand before the generic uniqueness row that would also match them.
const ErrorRule kTable[] = {
    {"store: not found", [](const base::Error& e) { return e.Is(store::ErrNotFound); }, 404, "not_found",
     "not found"},
    {"store: username exists", [](const base::Error& e) { return e.Is(store::ErrUsernameExists); }, 409,
     "username_exists", "username already taken"},
    {"store: allocation exceeded", [](const base::Error& e) { return e.Is(store::ErrAllocationExceeded); },
     409, "allocation_exceeded", ""},
    {"store: domain exists", [](const base::Error& e) { return e.Is(store::ErrDomainExists); }, 409,
     "domain_exists", "domain already exists"},
    {"store: mail domain exists", [](const base::Error& e) { return e.Is(store::ErrMailDomainExists); }, 409,
     "exists", "mail domain already exists"},
    {"store: mailbox exists", [](const base::Error& e) { return e.Is(store::ErrMailboxExists); }, 409,
     "exists", "mailbox already exists"},
    {"store: unique violation", store::IsUniqueViolation, 409, "exists", "already exists"},
    {"agent: error answer", IsAgentAnswer, 502, "agent_failed", ""},
    {"agent: unreachable", IsAgentUnreachable, 502, "agent_unreachable", ""},
};

}  // namespace

std::span<const ErrorRule> ErrorTable() {
  return kTable;
}

base::Error NotFoundAs(const base::Error& err, std::string_view message) {
  return When(err, store::ErrNotFound, APIError(404, "not_found", std::string(message)));
}

}  // namespace vestrion::handler
