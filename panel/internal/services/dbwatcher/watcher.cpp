#include "panel/internal/services/dbwatcher/watcher.h"

#include <algorithm>
#include <unordered_set>

#include "panel/internal/services/dbwatcher/mariadb.h"

namespace vestrion::dbwatcher {
namespace {

using SteadyClock = base::Context::Clock;

// Users whose statements are never killed: server threads without a user, the
// administrator, and the panel's own MariaDB accounts (this watcher's included).
bool Exempt(std::string_view user) {
  return user.empty() || user == "root" || user.starts_with("vestrion_");
}

// NextTick moves a timer past the tick just handled. Like a ticker that holds one tick
// for a busy reader, a tick that fell due meanwhile fires at once and the rest are dropped.
SteadyClock::time_point NextTick(SteadyClock::time_point due, base::Duration interval,
                                 SteadyClock::time_point now) {
  const auto next = due + interval;
  return next > now ? next : now;
}

}  // namespace

Watcher::Watcher(store::DatabaseRepo& databases, Config config, base::Logger log)
    : databases_(databases), config_(std::move(config)), log_(std::move(log)) {}

base::Error Watcher::Run(const base::Context& ctx) {
  if (config_.DSN.empty()) return base::New("dbwatcher: DSN is required");
  auto server = MariaDBServer::Open(config_.DSN);
  if (!server) return base::Wrap(server.error(), "dbwatcher: open mysql");
  if (auto ping = (*server)->Ping(ctx); !ping) return base::Wrap(ping.error(), "dbwatcher: ping mysql");
  RefreshCache(ctx);
  return Watch(ctx, **server);
}

base::Error Watcher::Watch(const base::Context& ctx, Server& server) {
  // A zero or negative interval would spin; a millisecond is the shortest period kept.
  const base::Duration poll = std::max<base::Duration>(config_.PollInterval, std::chrono::milliseconds(1));
  const base::Duration refresh = std::max<base::Duration>(config_.CacheRefresh, std::chrono::milliseconds(1));
  const auto start = SteadyClock::now();
  auto next_poll = start + poll;
  auto next_refresh = start + refresh;
  for (;;) {
    const auto due = std::min(next_poll, next_refresh);
    if (ctx.Wait(std::max(due - SteadyClock::now(), SteadyClock::duration::zero()))) break;
    if (SteadyClock::now() >= next_poll) {
      PollAndKill(ctx, server);
      next_poll = NextTick(next_poll, poll, SteadyClock::now());
    }
    if (ctx.Done()) break;
    if (SteadyClock::now() >= next_refresh) {
      RefreshCache(ctx);
      next_refresh = NextTick(next_refresh, refresh, SteadyClock::now());
    }
  }
  return ctx.Err();
}

void Watcher::RefreshCache(const base::Context& ctx) {
  auto rows = databases_.ListWatcherThresholds(ctx);
  if (!rows) {
    log_.Warn("dbwatcher: refresh cache", {{"err", rows.error()}});
    return;
  }
  std::unordered_set<std::string> seen;
  for (const store::WatcherThreshold& row : *rows) {
    if (!row.Enabled) continue;
    cache_[row.Username] = Threshold{.AccountID = row.AccountID, .Seconds = row.MaxQuerySeconds};
    seen.insert(row.Username);
  }
  // An empty list keeps the cache as it is: a store that briefly shows no active user
  // should not put every account back on the default.
  if (!rows->empty()) std::erase_if(cache_, [&](const auto& entry) { return !seen.contains(entry.first); });
  log_.Debug("dbwatcher: cache refreshed", {{"count", rows->size()}});
}

void Watcher::PollAndKill(const base::Context& ctx, Server& server) {
  auto processes = server.ListProcesses(ctx);
  if (!processes) {
    log_.Warn("dbwatcher: query processlist", {{"err", processes.error()}});
    return;
  }
  for (const base::Result<Process>& p : *processes) {
    if (!p) {
      log_.Warn("dbwatcher: scan processlist row", {{"err", p.error()}});
      continue;
    }
    KillIfSlow(ctx, server, *p);
  }
}

void Watcher::KillIfSlow(const base::Context& ctx, Server& server, const Process& p) {
  if (Exempt(p.User)) return;
  const Threshold limit = ThresholdForUser(p.User);
  if (p.Time <= limit.Seconds) return;
  if (auto killed = server.KillQuery(ctx, p.ID); !killed) {
    log_.Warn("dbwatcher: kill query", {{"pid", p.ID}, {"user", p.User}, {"err", killed.error()}});
    return;
  }
  log_.Info("dbwatcher: killed slow query", {{"pid", p.ID},
                                             {"user", p.User},
                                             {"account_id", limit.AccountID},
                                             {"time", p.Time},
                                             {"threshold", limit.Seconds},
                                             {"query", p.Info}});
  store::WatcherKillEntry entry{
      .PID = p.ID, .Username = p.User, .Query = p.Info, .Duration = p.Time, .KilledAt = base::Time::Now()};
  if (limit.AccountID > 0) entry.AccountID = limit.AccountID;
  // The kill stands whether or not its record can be written.
  if (auto logged = databases_.LogWatcherKill(ctx, entry); !logged) {
    log_.Warn("dbwatcher: log kill", {{"pid", p.ID}, {"err", logged.error()}});
  }
}

Watcher::Threshold Watcher::ThresholdForUser(std::string_view user) const {
  const auto it = cache_.find(std::string(user));
  return it == cache_.end() ? Threshold{} : it->second;
}

}  // namespace vestrion::dbwatcher
