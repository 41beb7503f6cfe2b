// The package catalogue's transfer between panels: export seals the caller's packages into
// one transfer text, import creates the packages of such a text that the caller's catalogue
// does not hold yet. Only names and limits travel; the importer owns what it creates.
#include <set>
#include <string>
#include <vector>

#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/packages/records.h"
#include "panel/internal/api/packages/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/services/packageio/packageio.h"
#include "panel/internal/store/packages.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::packages {
namespace {

// TransferCodec is the configured sealing, or the 503 that says how to configure it.
base::Result<const packageio::Codec*> TransferCodec(const PackageRoutes& d) {
  if (d.Transfer == nullptr) return handler::APIError(503, "transfer_key_missing", d.TransferUnavailable);
  return d.Transfer;
}

// CatalogueOf reads the packages the caller transfers: every package for an administrator,
// a reseller's own for a reseller; anyone else is refused.
base::Result<std::vector<types::Package>> CatalogueOf(const PackageRoutes& d, const httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (HasRole(acc, types::kRoleAdmin)) return d.Packages.ListPackages(r.Context());
  if (HasRole(acc, types::kRoleReseller)) return d.Packages.ListPackagesFor(r.Context(), acc->ID);
  return Forbidden();
}

// ImportEntry creates one entry of the text, or says why it is skipped.
std::optional<PackageImportSkip> ImportEntry(const PackageRoutes& d, const httpserver::Request& r,
                                             const packageio::Entry& entry, std::optional<int64_t> owner,
                                             std::set<std::string, std::less<>>& taken) {
  if (entry.Name.empty()) return PackageImportSkip{.Name = "(empty)", .Reason = "empty name"};
  if (taken.contains(entry.Name)) return PackageImportSkip{.Name = entry.Name, .Reason = "already exists"};
  if (const base::Error err = entry.Limits.Validate(d.HostCPUs)) {
    return PackageImportSkip{.Name = entry.Name, .Reason = "invalid limits: " + err.Message()};
  }
  auto id = d.Packages.CreatePackage(r.Context(), entry.Name, owner, entry.Limits);
  if (!id) return PackageImportSkip{.Name = entry.Name, .Reason = "store error: " + id.error().Message()};
  taken.insert(entry.Name);
  Audit(d.Audit, r, "package.import", "package:" + std::to_string(*id), "ok", "name=" + entry.Name);
  return std::nullopt;
}

}  // namespace

base::Result<handler::Answer> ExportPackages(const PackageRoutes& d, httpserver::Request& r) {
  auto catalogue = CatalogueOf(d, r);
  if (!catalogue) return catalogue.error();
  auto codec = TransferCodec(d);
  if (!codec) return codec.error();
  std::vector<packageio::Entry> entries;
  entries.reserve(catalogue->size());
  for (const auto& pkg : *catalogue) entries.push_back({.Name = pkg.Name, .Limits = pkg.Limits});
  auto blob = (*codec)->Encode(entries);
  if (!blob) return blob.error();
  const auto count = static_cast<int64_t>(entries.size());
  Audit(d.Audit, r, "package.export", "package:*", "ok", "count=" + std::to_string(count));
  return handler::JSON(200, PackageExportAnswer{.Blob = std::move(*blob), .Count = count});
}

base::Result<handler::Answer> ImportPackages(const PackageRoutes& d, httpserver::Request& r) {
  const auto acc = auth::AccountFromContext(r);
  if (!HasRole(acc, types::kRoleAdmin) && !HasRole(acc, types::kRoleReseller)) return Forbidden();
  auto codec = TransferCodec(d);
  if (!codec) return codec.error();
  auto body = DecodeJSON<PackageImportBody>(r);
  if (!body) return body.error();
  if (body->Blob.empty()) return handler::APIError(400, "bad_request", "blob is required");
  auto envelope = (*codec)->Decode(body->Blob);
  if (!envelope) return handler::APIError(400, "bad_blob", envelope.error().Message());
  // A reseller's packages are its own; an administrator's import makes system packages.
  const std::optional<int64_t> owner =
      acc->Role == types::kRoleReseller ? std::optional<int64_t>(acc->ID) : std::nullopt;
  auto catalogue = CatalogueOf(d, r);
  if (!catalogue) return catalogue.error();
  std::set<std::string, std::less<>> taken;
  for (const auto& pkg : *catalogue) taken.insert(pkg.Name);
  PackageImportAnswer answer{.Total = static_cast<int64_t>(envelope->Packages.size())};
  for (const auto& entry : envelope->Packages) {
    if (auto skip = ImportEntry(d, r, entry, owner, taken)) {
      answer.Skipped.push_back(std::move(*skip));
    } else {
      answer.Created.push_back(entry.Name);
    }
  }
  return handler::JSON(200, answer);
}

}  // namespace vestrion::api::packages
