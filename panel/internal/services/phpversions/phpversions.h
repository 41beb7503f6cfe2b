// The PHP versions the host has installed and the one a new site gets. Asking the agent costs
// a package query per version, so the panel asks once and keeps the answer for every request
// that checks a version; it asks again after a job that may have installed one (Watch), and
// when a version is asked for that a kept answer lacks (Check), so a version an administrator
// installed by hand is taken without a restart.
//
//   phpversions::Catalog catalog(&agent, log);
//   phpversions::Watch job_agent(agent, catalog);     // the job worker's agent
//   const phpversions::Installed host = catalog.Check(ctx, "8.3");
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::phpversions {

// A version a kept answer lacks makes the catalog ask the host again at most this often.
inline constexpr base::Duration kRecheckEvery = std::chrono::seconds(30);

// Installed is what the host said of its PHP versions.
struct Installed {
  bool Known = false;                 // false: the host could not say (no agent, a failed call)
  std::vector<std::string> Versions;  // as the agent lists them
  std::string Default;                // the agent's choice for a new site; may be empty

  bool Has(std::string_view version) const;
};

// Catalog keeps the host's answer. It is safe for use from any number of threads; the agent
// is asked by one of them at a time.
class Catalog {
 public:
  // A null web answers unknown; a null clock reads the system time.
  Catalog(agentclient::WebInterface* web, base::Logger log,
          std::shared_ptr<const base::Clock> clock = nullptr);
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Current is the kept answer, asked for the first time or again after Invalidate. A failed
  // call is not kept: the next caller asks again.
  Installed Current(const base::Context& ctx);
  // Check is Current, asked again first when version is missing from a kept answer that is
  // older than kRecheckEvery.
  Installed Check(const base::Context& ctx, std::string_view version);
  // Refresh asks the host again and keeps its answer: the listings a page shows when it opens
  // read the host as it is now, which the checks of later requests then use.
  Installed Refresh(const base::Context& ctx);
  // Invalidate makes the next caller ask the host, also when a call is under way now.
  void Invalidate();
  // Note is told that the host may have installed version: unless the kept answer lists it
  // already, the next caller asks the host.
  void Note(std::string_view version);

 private:
  std::optional<Installed> Fresh();
  Installed Read(const base::Context& ctx);

  agentclient::WebInterface* web_;
  base::Logger log_;
  std::shared_ptr<const base::Clock> clock_;

  std::mutex read_mu_;  // one call to the agent at a time; the others wait for its answer

  std::mutex mu_;  // guards the members below
  std::optional<Installed> kept_;
  uint64_t generation_ = 0;  // raised by Invalidate
  uint64_t kept_generation_ = 0;
  base::Time kept_at_;
};

// Watch hands every call on to next and tells the catalog, once a call that may have
// installed a PHP version has ended, to ask the host again: setting up a site and moving it
// to another version install the version it needs when the host lacks it.
class Watch final : public agentclient::Interface {
 public:
  Watch(agentclient::Interface& next, Catalog& catalog) : next_(next), catalog_(catalog) {}

#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) \
  base::Result<rpc::RespT> Name(const base::Context& ctx, const rpc::ReqT& req) override;
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) \
  base::Result<rpc::RespT> Name(const base::Context& ctx) override;
#include "pkg/rpc/methods.inc"
  base::Result<void> Close() override;

 private:
  // Even a failed call may have installed the version before a later step failed.
  void Seen(const rpc::CreateDomainConfigReq& req);
  void Seen(const rpc::SetPHPVersionReq& req);
  void Seen(const rpc::InstallPHPReq& req);
  template <typename Req>
  void Seen(const Req&) {}

  agentclient::Interface& next_;
  Catalog& catalog_;
};

}  // namespace vestrion::phpversions
