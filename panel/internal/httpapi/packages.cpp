// Hosting packages: the named limit sets accounts are provisioned from. System packages
// have no owner and only administrators change them; a reseller keeps a catalogue of its
// own, which its customers see in place of the system packages.
#include "panel/internal/store/packages.h"

#include "panel/internal/auth/auth.h"
#include "panel/internal/httpapi/records.h"
#include "panel/internal/httpapi/routes.h"
#include "panel/internal/httpapi/scope.h"
#include "panel/internal/store/errors.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi {
namespace {

std::string packageTarget(int64_t id) {
  return "package:" + std::to_string(id);
}

// canSeePackage: administrators see every package, a reseller its own, a reseller's
// customer its reseller's, and an account outside any reseller the system packages.
bool canSeePackage(const httpserver::Request& r, const types::Package& pkg) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return false;
  if (acc->Role == types::kRoleAdmin) return true;
  if (acc->Role == types::kRoleReseller) return pkg.OwnerAccountID == acc->ID;
  return pkg.OwnerAccountID == acc->ParentID;
}

bool canEditPackage(const httpserver::Request& r, const types::Package& pkg) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return false;
  if (acc->Role == types::kRoleAdmin) return true;
  return acc->Role == types::kRoleReseller && pkg.OwnerAccountID == acc->ID;
}

// loadPackage reads the package of the route; on failure it has answered (404 or 500).
std::optional<types::Package> loadPackage(const Deps& d, httpserver::ResponseWriter& w,
                                          const httpserver::Request& r, int64_t id) {
  auto pkg = d.Packages->GetPackage(r.Context(), id);
  if (pkg) return std::move(*pkg);
  if (pkg.error().Is(store::ErrNotFound)) {
    WriteJSONError(w, 404, "not_found", "package not found");
  } else {
    WriteJSONError(w, 500, "internal", pkg.error().Message());
  }
  return std::nullopt;
}

// loadEditablePackage reads the route's package for a change; on failure it has answered
// (400 for a bad id, 404, 500, or 403 when the caller may not change it).
std::optional<types::Package> loadEditablePackage(const Deps& d, httpserver::ResponseWriter& w,
                                                  const httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return std::nullopt;
  auto pkg = loadPackage(d, w, r, *id);
  if (!pkg) return std::nullopt;
  if (!canEditPackage(r, *pkg)) {
    denyForbidden(w);
    return std::nullopt;
  }
  return pkg;
}

// decodePackageBody reads and checks a create or change body; on failure it has answered.
std::optional<packageBody> decodePackageBody(const Deps& d, httpserver::ResponseWriter& w,
                                             httpserver::Request& r) {
  packageBody body;
  if (!decodeJSON(w, r, body)) return std::nullopt;
  if (body.Name.empty()) {
    WriteJSONError(w, 400, "bad_request", "name is required");
    return std::nullopt;
  }
  if (const base::Error err = body.Limits.Validate(d.HostCPUs)) {
    WriteJSONError(w, 400, "bad_limits", err.Message());
    return std::nullopt;
  }
  return body;
}

// writePackageStoreError answers a failed create or rename. Names are unique over every
// catalogue, so the answer never says whose package holds the name.
void writePackageStoreError(httpserver::ResponseWriter& w, const base::Error& err) {
  if (store::IsUniqueViolation(err)) {
    WriteJSONError(w, 409, "package_exists", "a package with this name already exists");
    return;
  }
  WriteJSONError(w, 500, "internal", err.Message());
}

// writeStoredPackage answers the row as stored; should it vanish between the write and
// this read, the answer is the package as written.
void writeStoredPackage(const Deps& d, httpserver::ResponseWriter& w, const httpserver::Request& r,
                        int status, const types::Package& written) {
  auto stored = d.Packages->GetPackage(r.Context(), written.ID);
  WriteJSON(w, status, stored ? *stored : written);
}

void listPackages(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) {
    WriteJSON(w, 200, std::vector<types::Package>{});
    return;
  }
  base::Result<std::vector<types::Package>> pkgs;
  if (acc->Role == types::kRoleAdmin) {
    pkgs = d.Packages->ListPackages(r.Context());
  } else if (acc->Role == types::kRoleReseller) {
    pkgs = d.Packages->ListPackagesFor(r.Context(), acc->ID);
  } else if (acc->ParentID) {
    pkgs = d.Packages->ListPackagesFor(r.Context(), acc->ParentID);
  } else {
    pkgs = d.Packages->ListSystemPackages(r.Context());
  }
  if (!pkgs) {
    WriteJSONError(w, 500, "internal", pkgs.error().Message());
    return;
  }
  WriteJSON(w, 200, *pkgs);
}

void getPackage(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto id = pathID(w, r);
  if (!id) return;
  auto pkg = loadPackage(d, w, r, *id);
  if (!pkg) return;
  // Out of sight reads exactly like missing.
  if (!canSeePackage(r, *pkg)) {
    WriteJSONError(w, 404, "not_found", "package not found");
    return;
  }
  WriteJSON(w, 200, *pkg);
}

void createPackage(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = decodePackageBody(d, w, r);
  if (!body) return;
  const auto acc = auth::AccountFromContext(r);
  std::optional<int64_t> owner;
  if (hasRole(acc, types::kRoleReseller)) owner = acc->ID;
  auto id = d.Packages->CreatePackage(r.Context(), body->Name, owner, body->Limits);
  if (!id) {
    writePackageStoreError(w, id.error());
    return;
  }
  audit(d, r, "package.create", packageTarget(*id), "ok", "");
  writeStoredPackage(
      d, w, r, 201,
      types::Package{.ID = *id, .Name = body->Name, .Limits = body->Limits, .OwnerAccountID = owner});
}

void updatePackage(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto pkg = loadEditablePackage(d, w, r);
  if (!pkg) return;
  const int64_t id = pkg->ID;
  auto body = decodePackageBody(d, w, r);
  if (!body) return;
  if (auto updated = d.Packages->UpdatePackage(r.Context(), id, body->Name, body->Limits); !updated) {
    if (updated.error().Is(store::ErrNotFound)) {
      WriteJSONError(w, 404, "not_found", "package not found");
    } else {
      writePackageStoreError(w, updated.error());
    }
    return;
  }
  audit(d, r, "package.update", packageTarget(id), "ok", "");
  pkg->Name = body->Name;
  pkg->Limits = body->Limits;
  writeStoredPackage(d, w, r, 200, std::move(*pkg));
}

void deletePackage(const Deps& d, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto pkg = loadEditablePackage(d, w, r);
  if (!pkg) return;
  const int64_t id = pkg->ID;
  auto used = d.Packages->PackageReferenced(r.Context(), id);
  if (!used) {
    WriteJSONError(w, 500, "internal", used.error().Message());
    return;
  }
  if (*used) {
    WriteJSONError(w, 409, "in_use", "package is in use by one or more accounts");
    return;
  }
  if (auto deleted = d.Packages->DeletePackage(r.Context(), id); !deleted) {
    if (deleted.error().Is(store::ErrNotFound)) {
      WriteJSONError(w, 404, "not_found", "package not found");
    } else {
      WriteJSONError(w, 500, "internal", deleted.error().Message());
    }
    return;
  }
  audit(d, r, "package.delete", packageTarget(id), "ok", "");
  w.WriteHeader(204);
}

}  // namespace

void registerPackageRoutes(httpserver::ServeMux& mux, const Deps& d) {
  auth::Service& svc = *d.Auth;
  const auto session = [&](DepsHandler fn) { return svc.RequireSession(withDeps(d, fn)); };
  const auto reseller = [&](DepsHandler fn) {
    return svc.RequireSession(svc.RequireRole(types::kRoleReseller, withDeps(d, fn)));
  };
  mux.Handle("GET /api/packages", session(listPackages));
  mux.Handle("GET /api/packages/{id}", session(getPackage));
  mux.Handle("POST /api/packages", reseller(createPackage));
  mux.Handle("PATCH /api/packages/{id}", reseller(updatePackage));
  mux.Handle("DELETE /api/packages/{id}", reseller(deletePackage));
  // The export and import routes of the package transfer come next, in that order.
}

}  // namespace vestrion::httpapi
