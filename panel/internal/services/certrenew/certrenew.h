// The renewal sweep: every few hours it queues a renewal job for each issued certificate
// that renews itself and ends soon, unless one is already waiting or running for its domain.
//
//   certrenew::Manager renew({.Certificates = certs, .Domains = domains, .Jobs = jobs,
//                             .Work = work, .Waker = worker, .Log = log}, {});
//   std::thread task([&] { renew.Run(ctx); });   // returns when ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::jobs {
class Waker;
}
namespace vestrion::store {
class CertificateRepo;
class DomainRepo;
class JobRepo;
class UnitOfWork;
}  // namespace vestrion::store

namespace vestrion::certrenew {

inline constexpr base::Duration kDefaultRenewBefore = std::chrono::hours(24 * 30);
inline constexpr base::Duration kDefaultCheckEvery = std::chrono::hours(6);

struct Config {
  base::Duration RenewBefore{};  // zero: kDefaultRenewBefore
  base::Duration CheckEvery{};   // zero: kDefaultCheckEvery
};

struct Deps {
  store::CertificateRepo& Certificates;
  store::DomainRepo& Domains;
  store::JobRepo& Jobs;     // whether a renewal waits already
  store::UnitOfWork& Work;  // queues one
  jobs::Waker& Waker;
  base::Logger Log;
  const base::Clock* Clock = nullptr;  // null: the system clock
};

// PassResult counts one pass: the certificates due and the renewals queued for them.
struct PassResult {
  int64_t Due = 0;
  int64_t Enqueued = 0;
};

// Backoff is the wait after the given number of consecutive failed passes (1 or more):
// 30 s, 60 s, 120 s, 300 s, then 600 s.
base::Duration Backoff(int failures);

class Manager {
 public:
  Manager(Deps deps, Config cfg);

  // Run passes at once and then after every CheckEvery, or after the back-off while passes
  // fail, until ctx ends.
  void Run(const base::Context& ctx);
  // Pass queues the renewals due now. It fails only when the due list cannot be read; a
  // domain that fails is logged and skipped.
  base::Result<PassResult> Pass(const base::Context& ctx);
  // LastError is the error of the latest pass of Run (empty after a success).
  base::Error LastError() const;

 private:
  base::Time Now() const;
  bool EnqueueRenewal(const base::Context& ctx, int64_t domain_id, base::Time expires);

  Deps d_;
  Config cfg_;
  mutable std::mutex mu_;  // guards last_err_
  base::Error last_err_;
};

}  // namespace vestrion::certrenew
