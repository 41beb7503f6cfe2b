#include "panel/internal/jobs/failure.h"

#include <memory>
#include <utility>

#include "pkg/rpc/envelope.h"

namespace vestrion::jobs {
namespace {

// The agent's answer to a method that failed without a code of its own.
constexpr std::string_view kAgentGenericCode = "handler_error";

}  // namespace

base::Error WithFailureCode(std::string code, const base::Error& err) {
  return base::Error::WithCauses(err.Message(), {err}, std::make_shared<const FailureCode>(std::move(code)));
}

std::string FailureCodeOf(const base::Error& err) {
  if (const auto* marked = err.As<FailureCode>(); marked != nullptr) return marked->Code;
  if (const auto* answer = err.As<rpc::Error>(); answer != nullptr) {
    if (answer->Code.empty() || answer->Code == kAgentGenericCode) return std::string(kFailureAgent);
    return answer->Code;
  }
  return std::string(kFailureOther);
}

}  // namespace vestrion::jobs
