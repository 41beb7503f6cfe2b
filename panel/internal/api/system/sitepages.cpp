// The two site pages, kept as settings and written to disk by the agent for the web
// servers. A page never stored reads as the built-in one; a stored page, even an empty
// one, reads as stored.
#include "pkg/sitepages/sitepages.h"

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/system/records.h"
#include "panel/internal/api/system/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::system {
namespace {

struct SitePagesRoutes {
  store::SettingsRepo& Settings;            // the pages, and the audit trail
  agentclient::Interface* Agent = nullptr;  // empty: the pages are only stored
};

constexpr std::string_view kSuspendedPageKey = "suspended_page_html";
constexpr std::string_view kDefaultIndexKey = "default_index_html";

// StoredPage is the stored page of key, or builtin when none is stored.
base::Result<std::string> StoredPage(const SitePagesRoutes& d, const base::Context& ctx, std::string_view key,
                                     std::string_view builtin) {
  auto page = d.Settings.GetSetting(ctx, key);
  if (!page && page.error().Is(store::ErrNotFound)) return std::string(builtin);
  return page;
}

base::Result<handler::Answer> GetSitePages(const SitePagesRoutes& d, httpserver::Request& r) {
  auto suspended = StoredPage(d, r.Context(), kSuspendedPageKey, sitepages::kBuiltInSuspendedPage);
  if (!suspended) return suspended.error();
  auto index = StoredPage(d, r.Context(), kDefaultIndexKey, sitepages::kBuiltInDefaultIndexPage);
  if (!index) return index.error();
  return handler::JSON(
      200, SitePagesResponse{.SuspendedHTML = std::move(*suspended),
                             .DefaultIndexHTML = std::move(*index),
                             .SuspendedDefault = std::string(sitepages::kBuiltInSuspendedPage),
                             .DefaultIndexDefault = std::string(sitepages::kBuiltInDefaultIndexPage)});
}

base::Result<handler::Answer> PutSitePages(const SitePagesRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<PutSitePagesBody>(r);
  if (!body) return body.error();
  for (const auto& [key, value] : {std::pair{kSuspendedPageKey, &body->SuspendedHTML},
                                   std::pair{kDefaultIndexKey, &body->DefaultIndexHTML}}) {
    if (auto res = d.Settings.SetSetting(r.Context(), key, *value); !res) return res.error();
  }
  if (d.Agent != nullptr) {
    // An empty page is stored as empty, but the web servers get the built-in one.
    const rpc::WriteSitePagesReq req{
        .SuspendedHTML =
            body->SuspendedHTML.empty() ? std::string(sitepages::kBuiltInSuspendedPage) : body->SuspendedHTML,
        .DefaultIndexHTML = body->DefaultIndexHTML.empty() ? std::string(sitepages::kBuiltInDefaultIndexPage)
                                                           : body->DefaultIndexHTML};
    if (auto res = d.Agent->WriteSitePages(r.Context(), req); !res) {
      return handler::Relabel(res.error(), 502, "agent_unreachable");
    }
  }
  Audit(d.Settings, r, "system.site_pages.update", "system", "ok", "");
  return handler::NoContent();
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const SitePagesRoutes d{.Settings = deps.Repos.Settings, .Agent = deps.Agent};
  const auto admin = [&](handler::Func<SitePagesRoutes> fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/system/site-pages", admin(GetSitePages));
  mux.Handle("PUT /api/system/site-pages", admin(PutSitePages));
}

}  // namespace vestrion::api::system
