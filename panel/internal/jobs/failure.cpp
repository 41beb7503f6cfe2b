#include "panel/internal/jobs/failure.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/jobs/kinds_databases.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/jobs/kinds_domains.h"
#include "panel/internal/jobs/kinds_malware.h"
#include "panel/internal/jobs/kinds_ssl.h"
#include "pkg/base/format.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/envelope.h"

namespace vestrion::jobs {
namespace {

// The agent's answer to a method that failed without a code of its own.
constexpr std::string_view kAgentGenericCode = "handler_error";

constexpr std::string_view kRanAgain = "; it ran again and ";

// The kinds that run again after the agent went away under them, and why that is safe:
constexpr auto kRerunKinds = std::to_array<std::string_view>({
    // The agent's creation goes on where an earlier run stopped (its user, then its home).
    kKindAccountCreate,
    // Deletions find what an earlier run removed already gone.
    kKindAccountDelete,
    kKindDomainDelete,
    kKindDNSZoneDelete,
    kKindDNSRecordDelete,
    kKindDBDelete,
    kKindMongoDBDelete,
    // Each writes a whole state: the limits, the pools, a site's configuration, a zone's record
    // set, its SOA.
    kKindAccountSetLimits,
    kKindAccountFPMRetune,
    kKindDomainCreate,
    kKindDomainPHPVersion,
    kKindDNSZoneCreate,
    kKindDNSZoneSOA,
    kKindDNSRecordUpsert,
    // A database or user already made is found, not made twice.
    kKindDBCreate,
    kKindDBUserCreate,
    kKindMongoDBCreate,
    // A certificate issued again replaces the one the cut run may have installed.
    kKindSSLIssue,
    kKindSSLRenew,
    // A restore carries the key of its job: the agent answers a finished run's outcome.
    kKindArchiveRestore,
    // A build writes a new archive and its row; a scan reads the home again.
    kKindArchiveBuild,
    kKindMalwareScan,
});

}  // namespace

base::Error WithFailureCode(std::string code, const base::Error& err, Retry retry) {
  return base::Error::WithCauses(err.Message(), {err},
                                 std::make_shared<const FailureCode>(std::move(code), retry));
}

bool Retried(const base::Error& err) {
  const auto* marked = err.As<FailureCode>();
  return marked == nullptr || marked->Again == Retry::kYes;
}

std::string FailureCodeOf(const base::Error& err) {
  if (const auto* marked = err.As<FailureCode>(); marked != nullptr) return marked->Code;
  if (err.Is(rpc::ErrAgentStopped)) return std::string(kFailureAgentStopped);
  if (err.Is(rpc::ErrAgentTimeout)) return std::string(kFailureAgentTimeout);
  if (const auto* answer = err.As<rpc::Error>(); answer != nullptr) {
    if (answer->Code.empty() || answer->Code == kAgentGenericCode) return std::string(kFailureAgent);
    return answer->Code;
  }
  return std::string(kFailureOther);
}

std::string FailureText(const base::Error& err, int64_t agent_stops) {
  const bool stopped = err.Is(rpc::ErrAgentStopped);
  std::string text;
  if (stopped) {
    text = kAgentStoppedText;
  } else if (err.Is(rpc::ErrAgentTimeout) && FailureCodeOf(err) == kFailureAgentTimeout) {
    // A kind that put the wait in words of its own (and marked it) keeps them.
    text = kAgentTimeoutText;
  } else {
    text = err.Message();
  }
  if (agent_stops <= 0) return text;
  if (stopped) return base::Format("%s%sthe host agent stopped again", kAgentStoppedText, kRanAgain);
  return base::Format("%s%sfailed: %s", kAgentStoppedText, kRanAgain, text);
}

std::string AgentStopWaitText(const base::Error& err) {
  return base::Format("%s; it runs again once the agent is back (%s)", kAgentStoppedText, err.Message());
}

std::string RerunDoneResult(std::string_view answer) {
  const std::string note = base::Format("%s%sfinished", kAgentStoppedText, kRanAgain);
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(answer, ec);
  if (ec || !parsed.is_object()) return note;
  parsed.get_object()["note"] = note;
  return boost::json::serialize(parsed);
}

bool RerunsAfterAgentStop(std::string_view kind) {
  return std::ranges::find(kRerunKinds, kind) != kRerunKinds.end();
}

}  // namespace vestrion::jobs
