// The package routes: GET, POST /api/packages and GET, PATCH, DELETE /api/packages/{id}
// (any session to read, resellers and administrators to write), and the catalogue's export
// and import as a sealed transfer text (transfer.cpp).
#pragma once

#include <string>

#include "panel/internal/api/api.h"
#include "panel/internal/api/packages/records.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/http/server/mux.h"

namespace vestrion::store {
class HierarchyRepo;
class PackageRepo;
class SettingsRepo;
}  // namespace vestrion::store

namespace vestrion::api::packages {

// Register serves the package routes (Deps' repositories, host processors and transfer key).
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct PackageRoutes {
  store::PackageRepo& Packages;
  store::HierarchyRepo& Pools;  // a reseller's package changes are checked against its pool
  store::SettingsRepo& Audit;
  types::HostCPUs HostCPUs;  // limits are checked against the processors of this process
  // Seals and opens the package transfer text; empty when no transfer key is configured,
  // and then TransferUnavailable says why and how to set one.
  const packageio::Codec* Transfer = nullptr;
  std::string TransferUnavailable;
};

// The package handlers the keyed API serves too (packages.cpp), and the catalogue's export
// and import (transfer.cpp).
base::Result<handler::Answer> ListPackages(const PackageRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ExportPackages(const PackageRoutes& d, httpserver::Request& r);
base::Result<handler::Answer> ImportPackages(const PackageRoutes& d, httpserver::Request& r);

}  // namespace vestrion::api::packages
