// routes.h: an account's cron jobs, /api/accounts/{id}/crons, for any session on the accounts
// within its reach; and the store of an archive's jobs when an archive becomes an account.
#pragma once

#include <cstdint>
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

// CronIngest is what IngestImportedCrons did: the jobs stored, the entries left out (those
// over the account's cron limit among them, by their place in the list, with the limit's
// refusal), and the failure of the crontab's push.
struct CronIngest {
  int64_t Stored = 0;
  int64_t Refused = 0;
  std::vector<size_t> OverLimit;
  std::string LimitRefusal;
  base::Error PushErr;
};

// IngestImportedCrons stores an archive's jobs for the account and, when it stored any, pushes
// its crontab once. Entries whose schedule or command would not be accepted, those the store
// refuses and those past the cron limit of plan (the account's package limits) are left out.
// A bad comment is dropped, a bad state stored "active", a bad PHP version replaced by the
// account's default.
CronIngest IngestImportedCrons(const CronStore& s, const base::Context& ctx, int64_t account_id,
                               const types::Limits& plan, std::span<const ManifestCronEntry> entries);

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
