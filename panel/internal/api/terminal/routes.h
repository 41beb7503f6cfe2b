// GET /api/accounts/{id}/terminal: the browser terminal's WebSocket, for any session, joined
// to a shell the agent's stream socket runs as the account.
#pragma once

#include <chrono>
#include <string>

#include "panel/internal/api/api.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {
class AccountRepo;
class SettingsRepo;
}  // namespace vestrion::store

namespace vestrion::api::terminal {

// Register serves the terminal route; without the agent's stream socket it answers 503.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

struct TerminalRoutes {
  store::AccountRepo& Accounts;
  store::SettingsRepo& Audit;
  std::string StreamSocketPath;  // the agent's stream socket; empty: no terminals (503)
  base::Duration DialTimeout = std::chrono::seconds(5);
};

}  // namespace vestrion::api::terminal
