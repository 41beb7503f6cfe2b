// routes.h: an account's cron jobs, /api/accounts/{id}/crons, for any session on the accounts
// within its reach; and the store of an archive's jobs when an archive becomes an account.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "panel/internal/api/api.h"
#include "panel/internal/api/cron/records.h"
#include "panel/internal/http/server/mux.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/types/types.h"

namespace vestrion::store {
struct NewCron;
class AccountRepo;
class AccountSettingsRepo;
class DomainRepo;
}  // namespace vestrion::store

namespace vestrion::agentclient {
class CronInterface;
class WebInterface;
}  // namespace vestrion::agentclient

namespace vestrion::phpversions {
class Catalog;
}

namespace vestrion::api::cron {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

// CronStore is what storing and pushing an account's jobs uses.
struct CronStore {
  store::AccountRepo& Accounts;
  store::DomainRepo& Domains;  // the default PHP version
  store::AccountSettingsRepo& Crons;
  agentclient::CronInterface& Agent;
};

// ManifestCronEntry is one job of an imported archive's manifest.
struct ManifestCronEntry {
  std::string Schedule;
  std::string Command;
  std::string Comment;
  std::string State;
  std::string PHPVersion;
};

// HostPHP is what the host said of its installed PHP versions; Known is false when it could
// not say.
struct HostPHP {
  bool Known = false;
  std::vector<std::string> Versions;
};

// AskHostPHP asks the host which PHP versions it has installed; a failure reads as unknown.
HostPHP AskHostPHP(agentclient::WebInterface& web, const base::Context& ctx);
// AskHostPHP with a catalog asks the host again and keeps the answer (Catalog::Refresh).
HostPHP AskHostPHP(phpversions::Catalog& catalog, const base::Context& ctx);
// KeptHostPHP is the catalog's kept answer, the host asked only when none is kept.
HostPHP KeptHostPHP(phpversions::Catalog& catalog, const base::Context& ctx);

// RunnablePHP is the version a job asking for asked runs with here: asked itself when the host
// has it, when asked is empty or when the host could not say; else the installed version
// nearest to it (the newer of two as near); empty when the host has none.
std::string RunnablePHP(const HostPHP& host, const std::string& asked);

// PHPSwap is an imported job whose PHP version this host lacks: its place in the entries and the
// version it asked for and runs with instead (empty: none, the host has no PHP).
struct PHPSwap {
  size_t Place = 0;
  std::string Asked;
  std::string Runs;
};

// PHPSwapNote says a swap in words, naming the job by its place from 1: a command may carry a
// secret.
std::string PHPSwapNote(const PHPSwap& swap);

// CronIngest is what IngestImportedCrons did: the jobs stored, the entries left out (those
// over the account's cron limit among them, by their place in the list, with the limit's
// refusal), the stored jobs that run another PHP version than they asked for, and the failure
// of the crontab's push.
struct CronIngest {
  int64_t Stored = 0;
  int64_t Refused = 0;
  std::vector<size_t> OverLimit;
  std::string LimitRefusal;
  std::vector<PHPSwap> PHPSwaps;
  base::Error PushErr;
};

// IngestImportedCrons stores an archive's jobs for the account and, when it stored any, pushes
// its crontab once. Entries whose schedule or command would not be accepted, those the store
// refuses and those past the cron limit of cap (the account's package limits; none for an
// import as a new account) are left out.
// A bad comment is dropped, a bad state stored "active", a bad PHP version replaced by the
// account's default, and a version host lacks by its nearest installed one (RunnablePHP).
CronIngest IngestImportedCrons(const CronStore& s, const base::Context& ctx, int64_t account_id,
                               const std::optional<types::Limits>& cap, const HostPHP& host,
                               std::span<const ManifestCronEntry> entries);

// ImportedCronRow is the row an archive's job is stored as, its schedule and command already
// checked: a bad comment dropped, a bad state "active", a bad or missing PHP version
// fallback_php.
store::NewCron ImportedCronRow(int64_t account_id, const ManifestCronEntry& e,
                               const std::string& fallback_php);

// DefaultCronPHPVersion is the PHP version a job gets when none is asked for: that of the
// account's primary domain, else of its first active domain, else none.
std::string DefaultCronPHPVersion(const CronStore& s, const base::Context& ctx, int64_t account_id);

// PushCrontab hands the account's active jobs, as stored now, to the agent; none while the
// account is suspended.
base::Result<void> PushCrontab(const CronStore& s, const base::Context& ctx, int64_t account_id);

}  // namespace vestrion::api::cron
