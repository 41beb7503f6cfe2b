// Instants and durations with the text forms vestrion stores and answers.
//
// Time is an instant with nanosecond precision whose default value is the zero time
// (0001-01-01T00:00:00Z), the "unset" marker of stored records. Time text is RFC 3339 in
// UTC with trailing fraction zeros dropped ("2024-05-01T10:20:30.5Z").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::base {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Seconds from year 1 to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time Now() { return FromSys(std::chrono::system_clock::now()); }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // UnixNano overflows outside the years 1678..2262; callers use it for live clocks only.
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }
  std::chrono::system_clock::time_point ToSys() const;

  Time Add(Duration d) const;
  // Sub saturates at the Duration limits for instants more than ~292 years apart.
  Duration Sub(Time other) const;
  Time Truncate(Duration d) const;  // rounds down to a multiple of d since the zero time

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Clock is the seam through which components read the current time, so tests can set it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
};

// FormatRFC3339Nano: UTC, fraction to nanoseconds with trailing zeros (and a bare decimal
// point) dropped, "Z" zone. The zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339Nano(Time t);
// AppendRFC3339Nano appends what FormatRFC3339Nano returns to out.
void AppendRFC3339Nano(std::string& out, Time t);
// FormatRFC3339: UTC, whole seconds.
std::string FormatRFC3339(Time t);
// FormatStoreTime: as FormatRFC3339Nano, but the zero time is the empty text.
std::string FormatStoreTime(Time t);

// ParseRFC3339: "YYYY-MM-DDTHH:MM:SS[.frac](Z|±hh:mm)"; the offset is honoured.
Result<Time> ParseRFC3339(std::string_view text);
// ParseDateTime: "YYYY-MM-DD HH:MM:SS[.frac]" taken as UTC.
Result<Time> ParseDateTime(std::string_view text);

// FormatDuration writes "1h30m0s", "5m0s", "300ms", "1.5s", "0s".
std::string FormatDuration(Duration d);
// ParseDuration reads a signed sequence of decimal numbers with units
// ns, us, µs, ms, s, m, h ("1h30m", "1.5h", "300ms").
Result<Duration> ParseDuration(std::string_view text);

}  // namespace vestrion::base
