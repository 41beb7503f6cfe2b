/*
 * Answers which PHP versions the host has from one kept reply, and asks the agent again only when
 * that reply has gone stale. Staleness is a matter of counting: a reply carries the generation
 * read before its call, and Fresh accepts it only while that still equals generation_. Invalidate,
 * Note and Check raise the counter, and the next Current then reads anew. Watch feeds Note from
 * the job calls that name a PHP version.
 */
#include "panel/internal/services/phpversions/phpversions.h"

#include <algorithm>
#include <utility>

#include "pkg/rpc/messages.h"

namespace vestrion::phpversions {

bool Installed::Has(std::string_view version) const {
  return std::ranges::find(Versions, version) != Versions.end();
}

Catalog::Catalog(agentclient::WebInterface* web, base::Logger log, std::shared_ptr<const base::Clock> clock)
    : web_(web),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

std::optional<Installed> Catalog::Fresh() {
  const std::lock_guard lock(mu_);
  if (kept_ && kept_generation_ == generation_) return kept_;
  return std::nullopt;
}

Installed Catalog::Current(const base::Context& ctx) {
  if (auto kept = Fresh()) return std::move(*kept);
  // Taken before mu_ and held across the agent call, while mu_ is held only briefly, so Invalidate
  // and Note need not wait for the agent.
  const std::lock_guard reading(read_mu_);
  // The caller that held the lock before may have asked already.
  if (auto kept = Fresh()) return std::move(*kept);
  return Read(ctx);
}

Installed Catalog::Read(const base::Context& ctx) {
  if (web_ == nullptr) return {};
  uint64_t asked_at = 0;
  {
    const std::lock_guard lock(mu_);
    asked_at = generation_;
  }
  auto status = web_->WebStatus(ctx, rpc::WebStatusReq{});
  if (!status) {
    log_.Info("php versions: the host's web status could not be read", {{"err", status.error()}});
    return {};
  }
  Installed got{
      .Known = true, .Versions = std::move(status->PHPVersions), .Default = std::move(status->PHPDefault)};
  const std::lock_guard lock(mu_);
  kept_ = got;
  // An Invalidate during the call leaves the answer stale: it may predate the install.
  kept_generation_ = asked_at;
  kept_at_ = clock_->Now();
  return got;
}

Installed Catalog::Check(const base::Context& ctx, std::string_view version) {
  Installed now = Current(ctx);
  if (!now.Known || now.Has(version)) return now;
  {
    const std::lock_guard lock(mu_);
    // A reply 12 seconds old that lacks the version is returned as it is; from 30 seconds on, the
    // host is asked again.
    if (clock_->Now().Sub(kept_at_) < kRecheckEvery) return now;
    ++generation_;
  }
  return Current(ctx);
}

Installed Catalog::Refresh(const base::Context& ctx) {
  Invalidate();
  return Current(ctx);
}

void Catalog::Invalidate() {
  const std::lock_guard lock(mu_);
  ++generation_;
}

void Catalog::Note(std::string_view version) {
  const std::lock_guard lock(mu_);
  if (kept_ && kept_->Has(version)) return;
  ++generation_;
}

// Seen runs after the call returns, whatever its result; requests without an overload of their own
// fall to the empty template.
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes)                               \
  base::Result<rpc::RespT> Watch::Name(const base::Context& ctx, const rpc::ReqT& req) { \
    auto resp = next_.Name(ctx, req);                                                    \
    Seen(req);                                                                           \
    return resp;                                                                         \
  }
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes)         \
  base::Result<rpc::RespT> Watch::Name(const base::Context& ctx) { \
    return next_.Name(ctx);                                        \
  }
#include "pkg/rpc/methods.inc"

base::Result<void> Watch::Close() {
  return next_.Close();
}

void Watch::Seen(const rpc::CreateDomainConfigReq& req) {
  catalog_.Note(req.PHPVersion);
}

void Watch::Seen(const rpc::SetPHPVersionReq& req) {
  catalog_.Note(req.NewVersion);
}

void Watch::Seen(const rpc::InstallPHPReq& req) {
  catalog_.Note(req.Version);
}

}  // namespace vestrion::phpversions
