// Hosting packages: the named limit sets accounts are provisioned from. System packages
// have no owner and only administrators change them; a reseller keeps a catalogue of its
// own, which its customers see in place of the system packages.
#include "panel/internal/store/packages.h"

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/packages/records.h"
#include "panel/internal/api/packages/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::packages {
namespace {

std::string PackageTarget(int64_t id) {
  return "package:" + std::to_string(id);
}

// CanSeePackage: administrators see every package, a reseller its own, a reseller's
// customer its reseller's, and an account outside any reseller the system packages; every
// account sees the package it is on itself (a reseller's is often a system package).
bool CanSeePackage(const httpserver::Request& r, const types::Package& pkg) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return false;
  if (acc->Role == types::kRoleAdmin || acc->PackageID == pkg.ID) return true;
  if (acc->Role == types::kRoleReseller) return pkg.OwnerAccountID == acc->ID;
  return pkg.OwnerAccountID == acc->ParentID;
}

bool CanEditPackage(const httpserver::Request& r, const types::Package& pkg) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return false;
  if (acc->Role == types::kRoleAdmin) return true;
  return acc->Role == types::kRoleReseller && pkg.OwnerAccountID == acc->ID;
}

// LoadPackage reads the package of the route.
base::Result<types::Package> LoadPackage(const PackageRoutes& d, const httpserver::Request& r, int64_t id) {
  auto pkg = d.Packages.GetPackage(r.Context(), id);
  if (!pkg) return handler::NotFoundAs(pkg.error(), "package not found");
  return pkg;
}

// LoadEditablePackage reads the route's package for a change: 400 for a bad id, 404, or
// 403 when the caller may not change it.
base::Result<types::Package> LoadEditablePackage(const PackageRoutes& d, const httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto pkg = LoadPackage(d, r, *id);
  if (!pkg) return pkg.error();
  if (!CanEditPackage(r, *pkg)) return Forbidden();
  return pkg;
}

// DecodePackageBody reads and checks a create or change body.
base::Result<PackageBody> DecodePackageBody(const PackageRoutes& d, httpserver::Request& r) {
  auto body = DecodeJSON<PackageBody>(r);
  if (!body) return body.error();
  if (body->Name.empty()) return handler::APIError(400, "bad_request", "name is required");
  if (const base::Error err = body->Limits.Validate(d.HostCPUs)) {
    return handler::APIError(400, "bad_limits", err.Message());
  }
  return body;
}

// PackageStoreError is the answer to a failed create or rename. Names are unique over
// every catalogue, so the answer never says whose package holds the name.
base::Error PackageStoreError(const base::Error& err) {
  return handler::When(err, store::IsUniqueViolation,
                       handler::APIError(409, "package_exists", "a package with this name already exists"));
}

// StoredPackage answers the row as stored; should it vanish between the write and this
// read, the answer is the package as written.
handler::Answer StoredPackage(const PackageRoutes& d, const httpserver::Request& r, int status,
                              const types::Package& written) {
  auto stored = d.Packages.GetPackage(r.Context(), written.ID);
  return handler::JSON(status, stored ? *stored : written);
}

// ChangePackage stores the new name and limits. A reseller's change is checked against its
// pool with the new limits counted for each of its accounts on the package, as creating
// those accounts would be; an administrator sets pools and is not held to them.
base::Result<void> ChangePackage(const PackageRoutes& d, const httpserver::Request& r,
                                 const types::Package& pkg, const PackageBody& body) {
  if (const auto acc = auth::AccountFromContext(r); HasRole(acc, types::kRoleReseller)) {
    return d.Pools.UpdatePackageInPool(r.Context(), acc->ID, pkg.ID, body.Name, body.Limits);
  }
  return d.Packages.UpdatePackage(r.Context(), pkg.ID, body.Name, body.Limits);
}

}  // namespace

base::Result<handler::Answer> ListPackages(const PackageRoutes& d, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!acc) return handler::JSON(200, std::vector<types::Package>{});
  base::Result<std::vector<types::Package>> pkgs;
  if (acc->Role == types::kRoleAdmin) {
    pkgs = d.Packages.ListPackages(r.Context());
  } else if (acc->Role == types::kRoleReseller) {
    pkgs = d.Packages.ListPackagesFor(r.Context(), acc->ID);
  } else if (acc->ParentID) {
    pkgs = d.Packages.ListPackagesFor(r.Context(), acc->ParentID);
  } else {
    pkgs = d.Packages.ListSystemPackages(r.Context());
  }
  if (!pkgs) return pkgs.error();
  return handler::JSON(200, *pkgs);
}

namespace {

base::Result<handler::Answer> GetPackage(const PackageRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto pkg = LoadPackage(d, r, *id);
  if (!pkg) return pkg.error();
  // Out of sight reads exactly like missing.
  if (!CanSeePackage(r, *pkg)) return handler::APIError(404, "not_found", "package not found");
  return handler::JSON(200, *pkg);
}

base::Result<handler::Answer> CreatePackage(const PackageRoutes& d, httpserver::Request& r) {
  auto body = DecodePackageBody(d, r);
  if (!body) return body.error();
  const auto acc = auth::AccountFromContext(r);
  std::optional<int64_t> owner;
  if (HasRole(acc, types::kRoleReseller)) owner = acc->ID;
  auto id = d.Packages.CreatePackage(r.Context(), body->Name, owner, body->Limits);
  if (!id) return PackageStoreError(id.error());
  Audit(d.Audit, r, "package.create", PackageTarget(*id), "ok", "");
  return StoredPackage(
      d, r, 201,
      types::Package{.ID = *id, .Name = body->Name, .Limits = body->Limits, .OwnerAccountID = owner});
}

base::Result<handler::Answer> UpdatePackage(const PackageRoutes& d, httpserver::Request& r) {
  auto pkg = LoadEditablePackage(d, r);
  if (!pkg) return pkg.error();
  const int64_t id = pkg->ID;
  auto body = DecodePackageBody(d, r);
  if (!body) return body.error();
  if (auto updated = ChangePackage(d, r, *pkg, *body); !updated) {
    return PackageStoreError(handler::NotFoundAs(updated.error(), "package not found"));
  }
  Audit(d.Audit, r, "package.update", PackageTarget(id), "ok", "");
  pkg->Name = body->Name;
  pkg->Limits = body->Limits;
  return StoredPackage(d, r, 200, *pkg);
}

base::Result<handler::Answer> DeletePackage(const PackageRoutes& d, httpserver::Request& r) {
  auto pkg = LoadEditablePackage(d, r);
  if (!pkg) return pkg.error();
  const int64_t id = pkg->ID;
  auto used = d.Packages.PackageReferenced(r.Context(), id);
  if (!used) return used.error();
  if (*used) return handler::APIError(409, "in_use", "package is in use by one or more accounts");
  if (auto deleted = d.Packages.DeletePackage(r.Context(), id); !deleted) {
    return handler::NotFoundAs(deleted.error(), "package not found");
  }
  Audit(d.Audit, r, "package.delete", PackageTarget(id), "ok", "");
  return handler::NoContent();
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  const PackageRoutes d{.Packages = deps.Repos.Packages,
                        .Pools = deps.Repos.Hierarchy,
                        .Audit = deps.Repos.Settings,
                        .HostCPUs = deps.HostCPUs,
                        .Transfer = deps.PackageTransfer,
                        .TransferUnavailable = deps.PackageTransferUnavailable};
  using Fn = handler::Func<PackageRoutes>;
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  const auto reseller = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleReseller, handler::Serve(d, fn)));
  };
  mux.Handle("GET /api/packages", session(ListPackages));
  mux.Handle("GET /api/packages/{id}", session(GetPackage));
  mux.Handle("POST /api/packages", reseller(CreatePackage));
  mux.Handle("PATCH /api/packages/{id}", reseller(UpdatePackage));
  mux.Handle("DELETE /api/packages/{id}", reseller(DeletePackage));
  mux.Handle("POST /api/packages/export", reseller(ExportPackages));
  mux.Handle("POST /api/packages/import", reseller(ImportPackages));
}

}  // namespace vestrion::api::packages
