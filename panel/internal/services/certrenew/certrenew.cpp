/*
 * Finds certificates near their end and queues a renewal job for each. Run calls Pass in a loop
 * until its context ends; Pass reads the due list and hands every row to EnqueueRenewal, which
 * looks up the domain, checks for an active job and inserts a new one in a transaction. The
 * outcome of each pass is kept in last_err_ under mu_, so LastError can be called from another
 * thread while Run is going.
 */
#include "panel/internal/services/certrenew/certrenew.h"

#include <array>
#include <string>
#include <utility>

#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds_ssl.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/format.h"

namespace vestrion::certrenew {
namespace {

using std::chrono::seconds;

constexpr std::array<base::Duration, 5> kBackoffSteps = {seconds(30), seconds(60), seconds(120), seconds(300),
                                                         seconds(600)};

}  // namespace

base::Duration Backoff(int failures) {
  // Without this, a count of 0 would wrap to a huge index in size_t and pick the longest step
  // instead of the first.
  if (failures < 1) failures = 1;
  const auto at = std::min(static_cast<size_t>(failures - 1), kBackoffSteps.size() - 1);
  return kBackoffSteps.at(at);
}

Manager::Manager(Deps deps, Config cfg) : d_(std::move(deps)), cfg_(cfg) {
  if (cfg_.RenewBefore == base::Duration::zero()) cfg_.RenewBefore = kDefaultRenewBefore;
  if (cfg_.CheckEvery == base::Duration::zero()) cfg_.CheckEvery = kDefaultCheckEvery;
}

base::Time Manager::Now() const {
  return d_.Clock != nullptr ? d_.Clock->Now() : base::Time::Now();
}

base::Error Manager::LastError() const {
  const std::lock_guard lock(mu_);
  return last_err_;
}

void Manager::Run(const base::Context& ctx) {
  int failures = 0;
  for (;;) {
    auto pass = Pass(ctx);
    {
      const std::lock_guard lock(mu_);
      // The lock covers only this assignment, so LastError does not block for the length of a
      // pass.
      last_err_ = pass ? base::Error() : pass.error();
    }
    // One good pass resets the count, so the next failure starts again at 30 s.
    failures = pass ? 0 : failures + 1;
    const base::Duration delay = failures == 0 ? cfg_.CheckEvery : Backoff(failures);
    if (ctx.Wait(std::chrono::duration_cast<base::Context::Clock::duration>(delay))) return;
  }
}

base::Result<PassResult> Manager::Pass(const base::Context& ctx) {
  // With the default of 30 days, a certificate ending in 29 days is due and one ending in 31 is
  // not.
  auto due = d_.Certificates.ListSSLDueForRenewal(ctx, Now().Add(cfg_.RenewBefore));
  if (!due) {
    d_.Log.Warn("sslrenew: list due certs (will retry)", {{"err", due.error()}});
    return base::Errorf("list ssl due for renewal: %w", due.error());
  }
  PassResult result{.Due = static_cast<int64_t>(due->size())};
  for (const types::SSLCertificate& cert : *due) {
    if (ctx.Done()) return ctx.Err();
    if (EnqueueRenewal(ctx, cert.DomainID, cert.NotAfter)) ++result.Enqueued;
  }
  // One wake serves the whole pass, and comes after the transactions that queued its jobs.
  if (result.Enqueued > 0) {
    d_.Waker.Wake();
    d_.Log.Info("sslrenew: scan complete", {{"due", result.Due}, {"enqueued", result.Enqueued}});
  }
  return result;
}

bool Manager::EnqueueRenewal(const base::Context& ctx, int64_t domain_id, base::Time expires) {
  auto domain = d_.Domains.GetDomain(ctx, domain_id);
  if (!domain) {
    d_.Log.Warn("sslrenew: get domain", {{"domain_id", domain_id}, {"err", domain.error()}});
    return false;
  }
  auto active = d_.Jobs.HasActiveJobForDomain(ctx, jobs::kKindSSLRenew, domain_id);
  if (!active) {
    d_.Log.Warn("sslrenew: dedup check", {{"domain", domain->Name}, {"err", active.error()}});
    return false;
  }
  // Until that job ends the certificate stays on the due list, so this is an ordinary outcome and
  // is not logged.
  if (*active) return false;
  auto id = d_.Work.InTx(ctx, [&](store::sqlite::Conn& conn) {
    return jobs::Enqueue<jobs::SSLRenew>(conn, {.DomainID = domain_id, .DomainName = domain->Name},
                                         domain->AccountID, domain->Name);
  });
  if (!id) {
    d_.Log.Warn("sslrenew: enqueue renew", {{"domain", domain->Name}, {"err", id.error()}});
    return false;
  }
  d_.Log.Info("sslrenew: enqueued renewal",
              {{"domain", domain->Name}, {"expires", base::FormatRFC3339(expires)}});
  return true;
}

}  // namespace vestrion::certrenew
