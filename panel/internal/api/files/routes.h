// The file manager's routes, /api/accounts/{id}/files, and its transfers (transfers.cpp),
// for any session on the caller's own account or any account for an administrator. They are
// served only with an agent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "panel/internal/api/api.h"
#include "panel/internal/api/core/transfers.h"
#include "panel/internal/api/files/records.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {
class AccountRepo;
class SettingsRepo;
}  // namespace vestrion::store

namespace vestrion::api::files {

// Register serves the file and transfer routes when Deps has an agent.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct FileRoutes {
  store::AccountRepo& Accounts;
  store::SettingsRepo& Audit;
  agentclient::Interface& Agent;
  // Dials connections of one transfer's own (Deps::DialTransferAgent); empty: Agent's.
  std::function<base::Result<std::unique_ptr<agentclient::Interface>>(size_t calls)> DialTransfer;
  // The slots and the read-ahead budget that uploads and downloads share with every other
  // transfer of the panel (Deps::Transfers).
  std::shared_ptr<TransferLimiter> Transfers;
  // How long an upload or a download may go without a byte moving to or from its client, and
  // how long the answer of a long agent call gets to go out: a file of any size goes through
  // while a stalled client is let go, and its slot and agent connections with it.
  base::Duration TransferWindow = TransferLimits{}.Idle;
};
// The transfer routes of the file manager (transfers.cpp), registered with the others.
void RegisterTransferRoutes(httpserver::ServeMux& mux, auth::Service& guards, const FileRoutes& d);

}  // namespace vestrion::api::files
