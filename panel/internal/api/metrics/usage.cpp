#include "panel/internal/api/metrics/usage.h"

#include <chrono>

namespace vestrion::api::metrics {
namespace {

constexpr int64_t kHourSeconds = 3600;
constexpr int64_t kDaySeconds = 24 * kHourSeconds;
// One core busy for a second is 10^6 µs and 100 %. Dividing by 10^4 µs once, rather than by
// 10^6 and multiplying by 100, keeps whole percentages whole.
constexpr double kUsecPerPercentSecond = 1e4;

int64_t SecondsBetween(base::Time earlier, base::Time later) {
  return std::chrono::duration_cast<std::chrono::seconds>(later.Sub(earlier)).count();
}

UsagePoint PointOf(const store::AggregateMetric& m, int64_t seconds) {
  std::optional<double> cpu;
  if (Rate(m.CPUUsec, seconds)) {
    cpu = static_cast<double>(m.CPUUsec) / (static_cast<double>(seconds) * kUsecPerPercentSecond);
  }
  return {.Timestamp = m.Timestamp,
          .Seconds = seconds,
          .CPUPercent = cpu,
          .MemBytes = m.MemBytesMax,
          .IOReadBytesPerSec = Rate(m.IOReadBytes, seconds),
          .IOWriteBytesPerSec = Rate(m.IOWriteBytes, seconds),
          .DiskBytes = m.DiskBytesMax,
          .BWOutBytesPerSec = Rate(m.BWOutBytes, seconds)};
}

}  // namespace

std::optional<double> Rate(int64_t amount, int64_t seconds) {
  if (seconds <= 0 || amount < 0) return std::nullopt;
  return static_cast<double>(amount) / static_cast<double>(seconds);
}

std::vector<UsagePoint> UsagePoints(std::string_view tier, std::span<const store::AggregateMetric> series,
                                    std::optional<base::Time> previous) {
  std::vector<UsagePoint> points;
  points.reserve(series.size());
  for (const store::AggregateMetric& m : series) {
    if (tier == store::kMetricsTierHourly) {
      points.push_back(PointOf(m, kHourSeconds));
    } else if (tier == store::kMetricsTierDaily) {
      points.push_back(PointOf(m, kDaySeconds));
    } else {
      // A sample's amounts ran from the reading before it, whenever that was: a gap in the
      // sampling widens the span rather than piling the gap's use onto five minutes.
      points.push_back(PointOf(m, previous ? SecondsBetween(*previous, m.Timestamp) : 0));
      previous = m.Timestamp;
    }
  }
  return points;
}

}  // namespace vestrion::api::metrics
