// The two site pages, kept as settings and written to disk by the agent for the web
// servers. A page never stored reads as the built-in one; a stored page, even an empty
// one, reads as stored.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/httpapi/sitepages.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::httpapi {
namespace {

constexpr std::string_view kSuspendedPageKey = "suspended_page_html";
constexpr std::string_view kDefaultIndexKey = "default_index_html";

// storedPage is the stored page of key, or builtin when none is stored.
base::Result<std::string> storedPage(const Deps& d, const base::Context& ctx, std::string_view key,
                                     std::string_view builtin) {
  auto page = d.Settings->GetSetting(ctx, key);
  if (!page && page.error().Is(store::ErrNotFound)) return std::string(builtin);
  return page;
}

void getSitePages(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto suspended = storedPage(d, r.Context(), kSuspendedPageKey, kBuiltinSuspendedPage);
  if (!suspended) {
    WriteJSONError(w, 500, "internal", suspended.error().Message());
    return;
  }
  auto index = storedPage(d, r.Context(), kDefaultIndexKey, kBuiltinDefaultIndexPage);
  if (!index) {
    WriteJSONError(w, 500, "internal", index.error().Message());
    return;
  }
  WriteJSON(w, 200,
            sitePagesResponse{.SuspendedHTML = std::move(*suspended),
                              .DefaultIndexHTML = std::move(*index),
                              .SuspendedDefault = std::string(kBuiltinSuspendedPage),
                              .DefaultIndexDefault = std::string(kBuiltinDefaultIndexPage)});
}

void putSitePages(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  putSitePagesBody body;
  if (!decodeJSON(w, r, body)) return;
  for (const auto& [key, value] : {std::pair{kSuspendedPageKey, &body.SuspendedHTML},
                                   std::pair{kDefaultIndexKey, &body.DefaultIndexHTML}}) {
    if (auto res = d.Settings->SetSetting(r.Context(), key, *value); !res) {
      WriteJSONError(w, 500, "internal", res.error().Message());
      return;
    }
  }
  if (d.Agent != nullptr) {
    // An empty page is stored as empty, but the web servers get the built-in one.
    const rpc::WriteSitePagesReq req{
        .SuspendedHTML = body.SuspendedHTML.empty() ? std::string(kBuiltinSuspendedPage) : body.SuspendedHTML,
        .DefaultIndexHTML =
            body.DefaultIndexHTML.empty() ? std::string(kBuiltinDefaultIndexPage) : body.DefaultIndexHTML};
    if (auto res = d.Agent->WriteSitePages(r.Context(), req); !res) {
      WriteJSONError(w, 502, "agent_unreachable", res.error().Message());
      return;
    }
  }
  audit(d, r, "system.site_pages.update", "system", "ok", "");
  w.WriteHeader(204);
}

}  // namespace

void registerSitePagesRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  const auto admin = [&](DepsHandler fn) {
    return svc.RequireSession(svc.RequireRole(types::kRoleAdmin, withDeps(d, fn)));
  };
  mux.Handle("GET /api/system/site-pages", admin(getSitePages));
  mux.Handle("PUT /api/system/site-pages", admin(putSitePages));
}

}  // namespace vestrion::httpapi
