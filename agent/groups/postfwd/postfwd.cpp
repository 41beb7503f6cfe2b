/*
 * Answers the RPC calls that install postfwd, change its limits and read its state, and moves an
 * existing install onto its sockets when the agent starts. Register binds the method names to the
 * handlers; the two limit-setting calls both end in Manager::Install, so they share its lock, its
 * steps and its defaults for values below 1. Start goes through Manager::Repair under that same
 * lock. Errors from the manager already name their failed step and pass to the caller unchanged.
 */
#include "agent/groups/postfwd/postfwd.h"

#include <string>

#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::postfwd {
namespace {

// OptionalParams registers fn so that a request without params reaches it as the empty
// record, and malformed params are refused as "<op>: bad params: <cause>".
template <typename Req, typename Fn>
void OptionalParams(Dispatcher& d, std::string_view method, std::string_view op, Fn fn) {
  // The closure owns its op as a string, so it does not depend on the caller's view after
  // registration.
  d.Add(std::string(method),
        [fn = std::move(fn), op = std::string(op)](const base::Context& ctx,
                                                   std::string_view params) -> base::Result<Answer> {
          Req req{};
          const std::string_view text = base::Trim(params);
          // Blank text and a literal JSON null both count as absent. Fields a request leaves out
          // keep their value from Req{}.
          if (!text.empty() && text != "null") {
            if (auto r = base::json::UnmarshalInto(text, req); !r)
              return base::Errorf("%s: bad params: %w", op, r.error());
          }
          auto resp = fn(ctx, req);
          if (!resp) return resp.error();
          return Answer(std::move(*resp));
        });
}

}  // namespace

// hook_ refers to mail_ and postfwd_ points at hook_, so the declaration order in the header
// (mail_, hook_, postfwd_) must stay: it is the order of construction, and teardown runs in
// reverse.
Handlers::Handlers(base::Logger logger, base::Runner& runner, Paths paths, mail::Paths mail_paths)
    : logger_(std::move(logger)),
      mail_(runner, std::move(mail_paths)),
      postfwd_(runner, std::move(paths), &hook_) {}

// A failure is logged and goes no further, so the agent's start carries on. A false result is
// silent: the settings were already current, or the rule file lacks the agent's marker.
void Handlers::Start(const base::Context& ctx) {
  auto repaired = postfwd_.Repair(ctx);
  if (!repaired) {
    logger_.Warn("postfwd: moving the rate limits' service onto its unix socket failed",
                 {{"err", repaired.error()}});
  } else if (*repaired) {
    logger_.Info("postfwd: the rate limits' service listens on a socket only postfix reaches");
  }
}

void Handlers::Register(Dispatcher& d) {
  OptionalParams<rpc::InstallPostfwdReq>(d, rpc::method::InstallPostfwd::kName, "install_postfwd",
                                         [this](const base::Context& ctx, const rpc::InstallPostfwdReq& req) {
                                           return InstallPostfwd(ctx, req);
                                         });
  OptionalParams<rpc::SetPostfwdLimitsReq>(
      d, rpc::method::SetPostfwdLimits::kName, "set_postfwd_limits",
      [this](const base::Context& ctx, const rpc::SetPostfwdLimitsReq& req) {
        return SetPostfwdLimits(ctx, req);
      });
  // Status takes no request record, so it needs no OptionalParams wrapper.
  d.Register<&Handlers::PostfwdStatus>(*this);
}

base::Result<rpc::InstallPostfwdResp> Handlers::InstallPostfwd(const base::Context& ctx,
                                                               const rpc::InstallPostfwdReq& req) {
  if (auto r = postfwd_.Install(
          ctx,
          {.MsgsPerHour = req.MsgsPerHour, .MsgsPerDay = req.MsgsPerDay, .RcptsPerHour = req.RcptsPerHour});
      !r)
    return r.error();
  // These are the requested numbers, before WithDefaults: a 0 logged for msgs_per_hour means the
  // rule file holds 100.
  logger_.Info("postfwd installed and wired into postfix as end-of-data policy",
               {{"msgs_per_hour", static_cast<int64_t>(req.MsgsPerHour)},
                {"msgs_per_day", static_cast<int64_t>(req.MsgsPerDay)},
                {"rcpts_per_hour", static_cast<int64_t>(req.RcptsPerHour)}});
  return rpc::InstallPostfwdResp{};
}

// Runs the whole install, so it also adds a missing package and hooks Postfix again. A limit left
// out returns to its default instead of keeping its current value.
base::Result<rpc::SetPostfwdLimitsResp> Handlers::SetPostfwdLimits(const base::Context& ctx,
                                                                   const rpc::SetPostfwdLimitsReq& req) {
  if (auto r = postfwd_.Install(
          ctx,
          {.MsgsPerHour = req.MsgsPerHour, .MsgsPerDay = req.MsgsPerDay, .RcptsPerHour = req.RcptsPerHour});
      !r)
    return r.error();
  return rpc::SetPostfwdLimitsResp{};
}

// Has no error path: a missing package or a stopped service shows as a false field.
base::Result<rpc::PostfwdStatusResp> Handlers::PostfwdStatus(const base::Context& ctx) {
  const Manager::Report status = postfwd_.Status(ctx);
  return rpc::PostfwdStatusResp{.Installed = status.Installed, .Active = status.Active};
}

// Omitting both path arguments selects the real locations. The manager keeps a reference to the
// runner, which must therefore outlive the group.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(deps.Logger, deps.Runner);
}

}  // namespace vestrion::agent::postfwd
