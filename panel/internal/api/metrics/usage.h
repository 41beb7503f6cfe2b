// Usage points: the stored amounts of a series in the units a person reads. CPU time becomes a
// percentage of one core and byte amounts become bytes per second, each over the span its
// point covers; memory and disk space stay current sizes in bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "panel/internal/store/metrics.h"
#include "pkg/base/json.h"
#include "pkg/base/timeutil.h"

namespace vestrion::api::metrics {

// UsagePoint is one point of the usage charts. A rate is absent (null) where its span is
// unknown: the account's first sample holds counters of unknown age, not an interval's use.
struct UsagePoint {
  base::Time Timestamp;
  int64_t Seconds = 0;  // the span the amounts cover; 0 when unknown
  std::optional<double> CPUPercent;
  int64_t MemBytes = 0;  // highest memory in use in the span
  std::optional<double> IOReadBytesPerSec;
  std::optional<double> IOWriteBytesPerSec;
  int64_t DiskBytes = 0;  // highest disk use in the span
  std::optional<double> BWOutBytesPerSec;

  friend bool operator==(const UsagePoint&, const UsagePoint&) = default;

  static constexpr auto JsonFields() {
    using base::json::Field;
    using P = UsagePoint;
    return base::json::Fields(
        Field("ts", &P::Timestamp), Field("seconds", &P::Seconds), Field("cpu_percent", &P::CPUPercent),
        Field("mem_bytes", &P::MemBytes), Field("io_read_bytes_per_sec", &P::IOReadBytesPerSec),
        Field("io_write_bytes_per_sec", &P::IOWriteBytesPerSec), Field("disk_bytes", &P::DiskBytes),
        Field("bw_out_bytes_per_sec", &P::BWOutBytesPerSec));
  }
};

// UsagePoints turns a tier's series into usage points. An hourly or daily bucket covers its
// hour or day. A raw sample covers the time since the sample before it, which for the first
// point of the series is previous (absent: the account has no earlier sample).
std::vector<UsagePoint> UsagePoints(std::string_view tier, std::span<const store::AggregateMetric> series,
                                    std::optional<base::Time> previous);

// Rate is amount per second over seconds; absent for an unknown span or a negative amount,
// which no counter yields: a counter that started again gives its new reading, never less.
std::optional<double> Rate(int64_t amount, int64_t seconds);

}  // namespace vestrion::api::metrics
