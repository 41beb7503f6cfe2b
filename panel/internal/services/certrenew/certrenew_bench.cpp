// One renewal pass over 1,000 issued certificates of which none is due (the sweep's usual
// case: store work only), against a pass over no certificates at all and against the bare
// due-list query on the same file.
//
//   vestrion_panel_certrenew_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "panel/internal/jobs/jobs.h"
#include "panel/internal/services/certrenew/certrenew.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/store.h"
#include "panel/internal/store/tx.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::certrenew {
namespace {

const base::Context kCtx;
// The certificates' dates and the manual clock both start from this fixed instant, so the number
// due does not depend on the day the benchmark runs.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);

// Deps holds the waker by reference, so one must be supplied, but a pass that queues nothing does
// not reach Wake.
class NoWaker final : public jobs::Waker {
 public:
  void Wake() override {}
};

// Sweep is a store with `certs` issued certificates that end in 60 days.
struct Sweep {
  // Fills the store in the order the ids are needed: the account takes the package's id, each
  // domain takes the account's, and each certificate is found by its domain's.
  explicit Sweep(int certs) {
    auto opened = store::Store::Open(kCtx, Dir.Join("panel.db"));
    if (!opened) throw std::runtime_error(opened.error().Message());
    St = std::move(*opened);
    types::Limits limits;
    limits.CPUQuotaPercent = 100;
    limits.MemoryMaxBytes = int64_t{1} << 30;
    limits.TasksMax = 100;
    limits.DiskQuotaBytes = int64_t{1} << 30;
    limits.InodeQuota = 100000;
    const int64_t pkg =
        store::PackageRepo(St->DB()).CreatePackage(kCtx, "basic", std::nullopt, limits).value();
    const int64_t acc = store::AccountRepo(St->DB())
                            .CreateAccount(kCtx, {.Username = "alice",
                                                  .Role = types::kRoleUser,
                                                  .PackageID = pkg,
                                                  .Email = "alice@example.test",
                                                  .PasswordHash = "x"})
                            .value()
                            .ID;
    store::DomainRepo domains(St->DB());
    store::CertificateRepo certificates(St->DB());
    // Each round makes a domain with a name of its own (site0.test, site1.test and so on), creates
    // its certificate row and then marks it issued. The end at 60 days lies 30 days past the
    // default cutoff, which keeps the due list empty.
    for (int i = 0; i < certs; ++i) {
      const std::string name = "site" + std::to_string(i) + ".test";
      const int64_t id = domains
                             .CreateDomain(kCtx, {.AccountID = acc,
                                                  .Name = name,
                                                  .Type = types::kDomainTypePrimary,
                                                  .DocRoot = "/home/alice/" + name,
                                                  .PHPVersion = "8.3"})
                             .value();
      (void)certificates.EnsureSSLCertificate(kCtx, id).value();
      (void)certificates
          .SetSSLIssued(
              kCtx, id,
              {.Issuer = "CA", .NotBefore = kNow, .NotAfter = kNow.Add(std::chrono::hours(24 * 60))})
          .value();
    }
    CertsRepo = std::make_unique<store::CertificateRepo>(St->DB());
    DomainsRepo = std::make_unique<store::DomainRepo>(St->DB());
    JobsRepo = std::make_unique<store::JobRepo>(St->DB());
    Work = std::make_unique<store::UnitOfWork>(St->DB());
    // The manager keeps references to the repositories, the waker and the clock of this struct, so
    // it is built last, once the pointers it dereferences are set. Config{} selects the default
    // 30-day window, which the raw query below uses too.
    Sweeper = std::make_unique<Manager>(Deps{.Certificates = *CertsRepo,
                                             .Domains = *DomainsRepo,
                                             .Jobs = *JobsRepo,
                                             .Work = *Work,
                                             .Waker = Waker,
                                             .Clock = &Clock},
                                        Config{});
  }

  // Members are destroyed in reverse order: the manager goes first, then the repositories it
  // refers to, then the store, and the directory holding the database file last. Keep Dir at the
  // top and Sweeper at the bottom.
  testutil::TempDir Dir;
  std::unique_ptr<store::Store> St;
  std::unique_ptr<store::CertificateRepo> CertsRepo;
  std::unique_ptr<store::DomainRepo> DomainsRepo;
  std::unique_ptr<store::JobRepo> JobsRepo;
  std::unique_ptr<store::UnitOfWork> Work;
  NoWaker Waker;
  testutil::ManualClock Clock{kNow};
  std::unique_ptr<Manager> Sweeper;
};

void BM_PassNoneDue(benchmark::State& state) {
  // The store is filled before the loop, so the set-up is not part of the measured time.
  Sweep sweep(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto pass = sweep.Sweeper->Pass(kCtx);
    if (!pass || pass->Due != 0) state.SkipWithError("unexpected pass");
  }
}
// The run with 0 certificates shows the fixed cost of a pass; what the run with 1000 adds is the
// cost of having rows to look through.
BENCHMARK(BM_PassNoneDue)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The reference: the due-list statement alone, as raw as the store runs it.
void BM_RawDueQuery(benchmark::State& state) {
  Sweep sweep(static_cast<int>(state.range(0)));
  // This is the same cutoff that Pass works out from the clock and the default window, written as
  // text because the statement compares not_after as stored.
  const std::string cutoff = base::FormatStoreTime(kNow.Add(kDefaultRenewBefore));
  for (auto _ : state) {
    auto rows =
        sweep.St->DB().Query(kCtx,
                             "SELECT id FROM ssl_certificates WHERE status = 'issued' AND auto_renew = 1 "
                             "AND not_after != '' AND not_after < ?",
                             cutoff);
    if (!rows) state.SkipWithError("query");
    // No certificate ends before the cutoff, so a single Next should report the end of the result;
    // a row here would mean the set-up no longer matches the benchmark.
    auto more = rows->Next();
    if (!more || *more) state.SkipWithError("unexpected row");
  }
}
BENCHMARK(BM_RawDueQuery)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vestrion::certrenew

BENCHMARK_MAIN();
