/*
 * Samples the resource counters of active accounts through the agent, stores them as rows, and
 * later condenses and trims those rows. Run drives two loops on separate threads, one per pass,
 * over the same dependencies, whose intervals stay fixed after construction. A collection goes
 * from the account list to one agent call, then for each sample reads the previous counters,
 * computes the amounts and stores row and counters together. The passes log their failures and
 * return nothing, so the next tick is the retry.
 */
#include "panel/internal/services/metricsticker/metricsticker.h"

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "panel/internal/agentclient/metrics.h"
#include "panel/internal/store/metrics.h"
#include "pkg/rpc/messages_metrics.h"

namespace vestrion::metricsticker {
namespace {

constexpr base::Duration kMinute = std::chrono::minutes(1);
constexpr base::Duration kHour = std::chrono::hours(1);
constexpr base::Duration kDay = std::chrono::hours(24);

// A negative interval falls back like a zero one, so Loop is not given a wait that has no length.
base::Duration OrDefault(base::Duration d, base::Duration fallback) {
  return d > base::Duration::zero() ? d : fallback;
}

// Compute turns a sample into the row of ts, given the account's previous readings (absent:
// none, or those of an earlier account of the same id).
store::ResourceMetric Compute(int64_t account_id, base::Time ts, const rpc::ResourceSample& s,
                              const std::optional<store::CounterReading>& prev) {
  // Picks one counter out of the previous reading; absent stays absent, so Amount takes the whole
  // current value.
  const auto from = [&](int64_t store::CounterReading::*field) -> std::optional<int64_t> {
    if (!prev) return std::nullopt;
    return (*prev).*field;
  };
  // MemBytes and DiskBytes are levels, not growing counters, and go in as sampled.
  return {.AccountID = account_id,
          .Timestamp = ts,
          .CPUUsecDelta = Amount(from(&store::CounterReading::CPUUsecTotal), s.CPUUsecTotal),
          .MemBytes = s.MemBytes,
          .IOReadDelta = Amount(from(&store::CounterReading::IOReadBytes), s.IOReadBytes),
          .IOWriteDelta = Amount(from(&store::CounterReading::IOWriteBytes), s.IOWriteBytes),
          .DiskBytes = s.DiskBytes,
          .BWOutDelta = Amount(from(&store::CounterReading::BWOutBytes), s.BWOutBytes)};
}

}  // namespace

int64_t Amount(std::optional<int64_t> previous, int64_t current) {
  // With previous 1500, a current 200 gives 200, since the counter went back; equal readings give
  // 0.
  if (!previous || current < *previous) return current;
  return current - *previous;
}

Ticker::Ticker(Deps deps) : d_(std::move(deps)) {
  d_.CollectInterval = OrDefault(d_.CollectInterval, kDefaultCollectInterval);
  d_.RollupInterval = OrDefault(d_.RollupInterval, kDefaultRollupInterval);
}

base::Time Ticker::Now() const {
  return d_.Clock != nullptr ? d_.Clock->Now() : base::Time::Now();
}

void Ticker::Run(const base::Context& ctx) {
  d_.Log.Info("metricsticker started", {{"collect", d_.CollectInterval}, {"rollup", d_.RollupInterval}});
  {
    // The jthread joins at the end of this block, so Run waits for a rollup in progress before it
    // logs the stop. The lambda takes no stop token: only ctx ends its loop.
    std::jthread rollup([&] { Loop(ctx, d_.RollupInterval, &Ticker::Rollup); });
    Loop(ctx, d_.CollectInterval, &Ticker::Collect);
  }
  d_.Log.Info("metricsticker stopped");
}

void Ticker::Loop(const base::Context& ctx, base::Duration every,
                  void (Ticker::*pass)(const base::Context&)) {
  for (;;) {
    if (ctx.Done()) return;
    (this->*pass)(ctx);
    // The wait starts when the pass has ended, so a slow pass delays the next one instead of
    // overlapping it. A true result ends the loop.
    if (ctx.Wait(std::chrono::duration_cast<base::Context::Clock::duration>(every))) return;
  }
}

void Ticker::Collect(const base::Context& ctx) {
  auto accounts = d_.Store.ListActiveAccountUIDs(ctx);
  if (!accounts) {
    d_.Log.Warn("metricsticker: list accounts", {{"err", accounts.error()}});
    return;
  }
  // Without accounts there is no agent call and no round line in the log.
  if (accounts->empty()) return;
  const auto started = std::chrono::steady_clock::now();
  rpc::GetResourceMetricsReq req;
  // Leads from a sample's uid back to the account id.
  std::map<uint32_t, int64_t> account_of;
  for (const store::ActiveAccount& acc : *accounts) {
    req.UIDs.push_back(acc.UID);
    account_of.emplace(acc.UID, acc.ID);
  }
  auto samples = d_.Agent.GetResourceMetrics(ctx, req);
  if (!samples) {
    d_.Log.Warn("metricsticker: agent probe",
                {{"err", samples.error()}, {"uids", static_cast<int64_t>(req.UIDs.size())}});
    return;
  }
  const auto asked = std::chrono::steady_clock::now();
  // One time serves the whole round: at 10:05:10 each row gets 10:05, while the readings keep the
  // exact time.
  const base::Time now = Now();
  const base::Time ts = now.Truncate(kMinute);
  int64_t stored_samples = 0;
  for (const rpc::ResourceSample& sample : samples->Samples) {
    const auto it = account_of.find(sample.UID);
    if (it == account_of.end()) continue;  // not asked for
    const int64_t account_id = it->second;
    // The outer result is the store's failure, the inner optional says whether a reading exists.
    // After a failure the account is skipped, since taking it for a first reading would store the
    // whole counter as one amount.
    auto prev = d_.Store.LastCounterReading(ctx, account_id);
    if (!prev) {
      d_.Log.Warn("metricsticker: latest", {{"account_id", account_id}, {"err", prev.error()}});
      continue;
    }
    // A reading of another uid belongs to an account that had this id before.
    if (*prev && (*prev)->UID != sample.UID) prev->reset();
    // This becomes the baseline of the next round, so it carries the raw totals, not the amounts.
    const store::CounterReading reading{.AccountID = account_id,
                                        .UID = sample.UID,
                                        .CPUUsecTotal = sample.CPUUsecTotal,
                                        .IOReadBytes = sample.IOReadBytes,
                                        .IOWriteBytes = sample.IOWriteBytes,
                                        .BWOutBytes = sample.BWOutBytes,
                                        .ReadAt = now};
    if (auto stored =
            d_.Store.RecordSample(ctx, Compute(account_id, ts, sample, *prev), reading, sample.Unmeasured);
        !stored) {
      d_.Log.Warn("metricsticker: insert", {{"account_id", account_id}, {"err", stored.error()}});
    } else {
      ++stored_samples;
    }
  }
  // A round's length shows when the host outgrows the interval.
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const auto ended = std::chrono::steady_clock::now();
  // agent_ms starts once the accounts are listed, and took_ms includes it.
  d_.Log.Info("metrics round", {{"accounts", static_cast<int64_t>(req.UIDs.size())},
                                {"stored", stored_samples},
                                {"agent_ms", static_cast<int64_t>(ms(asked - started))},
                                {"took_ms", static_cast<int64_t>(ms(ended - started))}});
}

void Ticker::Rollup(const base::Context& ctx) {
  // One time for all steps, so a pass that crosses an hour or midnight still uses matching bounds.
  const base::Time now = Now();
  // The hour under way is left out: at 09:30 the bound is 09:00.
  if (auto n = d_.Store.RollupRawToHourly(ctx, now.Truncate(kHour)); !n) {
    d_.Log.Warn("metricsticker: rollup raw→hourly", {{"err", n.error()}});
  }
  const base::Time midnight = now.Truncate(kDay);
  if (now.Sub(midnight) < 2 * kHour) {
    if (auto n = d_.Store.RollupHourlyToDaily(ctx, midnight); !n) {
      d_.Log.Warn("metricsticker: rollup hourly→daily", {{"err", n.error()}});
    }
  }
  // Comes last because it may drop rows that the rollups above still have to read.
  if (auto trimmed = d_.Store.TrimMetricsBefore(ctx, now.Add(-kRawRetention), now.Add(-kHourlyRetention),
                                                now.Add(-kDailyRetention));
      !trimmed) {
    d_.Log.Warn("metricsticker: trim retention", {{"err", trimmed.error()}});
  }
}

}  // namespace vestrion::metricsticker
