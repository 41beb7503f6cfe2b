/*
 * Converts between time points, calendar fields and text, and formats and parses durations. A Time
 * is held as Unix seconds plus nanoseconds in 0..999,999,999; FromUnix establishes that range, and
 * arithmetic and parsing pass through it. Calendar work goes through DaysFromCivil and its inverse
 * CivilFromUnix, both in UTC. Parsing reads text with a cursor, checks form before ranges, and
 * then subtracts the zone offset. Formatting goes from seconds to calendar fields and appends the
 * text piece by piece.
 */
#include "pkg/base/timeutil.h"

#include <array>
#include <limits>

#include "pkg/base/parseint.h"

namespace vestrion::base {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

// C++ division rounds toward zero, which would put moments before 1970 on the wrong day. Here -1 /
// 86400 gives -1, not 0, so the remainder taken from it is never negative for a positive b.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year. 1970-01-01 becomes
  // year 1969: era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097 + 135080
  // - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before the n-th month after March: 31 for April (n =
  // 1), 61 for May (n = 2).
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t Year;
  unsigned Month, Day, Hour, Minute, Second;
};

// The inverse of DaysFromCivil, with the time of day split off first. The floor keeps rem in
// 0..86399 before 1970 too: second -1 is day -1 with rem 86399, which is 23:59:59.
Civil CivilFromUnix(int64_t sec) {
  const int64_t days = FloorDiv(sec, 86400);
  const int64_t rem = sec - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Without the last term, day 146096, the leap
  // day that ends the era, would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March = 0, so 0..9 become months 3..12 and 10 and 11 become January and
  // February, which belong to the next calendar year below.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

bool IsLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1..12, as it indexes the table; ParseLayout checks the month before it calls this.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fills with zeros on the left and never cuts: a value longer than width keeps all its digits.
std::string Pad(int64_t v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// Leaves out both fraction and zone; the caller adds the zone.
std::string FormatBase(Time t) {
  const Civil c = CivilFromUnix(t.Unix());
  std::string s = Pad(c.Year, 4);
  s += '-';
  s += Pad(c.Month, 2);
  s += '-';
  s += Pad(c.Day, 2);
  s += 'T';
  s += Pad(c.Hour, 2);
  s += ':';
  s += Pad(c.Minute, 2);
  s += ':';
  s += Pad(c.Second, 2);
  return s;
}

// Cursor-style reader over a fixed layout.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Reads exactly n digits. On failure neither the position nor out changes.
  bool Digits(int n, int64_t& out) {
    const auto width = static_cast<size_t>(n);
    if (pos_ + width > s_.size()) return false;
    // Unsigned, so that a sign is not a digit.
    const auto v = ParseInt<uint32_t>(s_.substr(pos_, width));
    if (!v) return false;
    pos_ += width;
    out = *v;
    return true;
  }
  // Moves on only when the character matches, so it can be used as a test for optional or
  // alternative characters.
  bool Lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Fraction after a "." or ",": 1..9 digits kept, further digits dropped.
  bool Fraction(int64_t& nanos) {
    // A missing fraction is valid and means zero nanoseconds.
    if (!(Lit('.') || Lit(','))) {
      nanos = 0;
      return true;
    }
    size_t start = pos_;
    int64_t v = 0;
    int n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits after the ninth are consumed but not counted, so the time is cut, not rounded.
      if (n < 9) {
        v = v * 10 + (s_[pos_] - '0');
        ++n;
      }
      ++pos_;
    }
    // A separator with no digit after it is an error.
    if (pos_ == start) return false;
    // Scales what was read to nanoseconds: ".5" has v = 5 and n = 1, and eight more zeros make
    // 500,000,000.
    for (; n < 9; ++n) v *= 10;
    nanos = v;
    return true;
  }
  bool AtEnd() const { return pos_ == s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Shared by both public parsers; sep stands between date and time, and zone says whether a zone
// must follow. Without one the fields are taken as UTC.
Result<Time> ParseLayout(std::string_view text, char sep, bool zone) {
  auto bad = [&] { return Errorf("parsing time %q: invalid time text", text); };
  Reader r(text);
  int64_t y, mo, d, h, mi, s, frac;
  if (!r.Digits(4, y) || !r.Lit('-') || !r.Digits(2, mo) || !r.Lit('-') || !r.Digits(2, d)) return bad();
  if (sep == 'T') {
    if (!(r.Lit('T') || r.Lit('t'))) return bad();
  } else if (!r.Lit(sep)) {
    return bad();
  }
  if (!r.Digits(2, h) || !r.Lit(':') || !r.Digits(2, mi) || !r.Lit(':') || !r.Digits(2, s)) return bad();
  if (!r.Fraction(frac)) return bad();
  int64_t offset = 0;
  if (zone) {
    if (r.Lit('Z') || r.Lit('z')) {
      offset = 0;
    } else {
      const char sign = r.Peek();
      // Peek gives '\0' at the end of the text, so a missing zone is refused here as well.
      if (sign != '+' && sign != '-') return bad();
      r.Lit(sign);
      int64_t oh, om;
      if (!r.Digits(2, oh) || !r.Lit(':') || !r.Digits(2, om)) return bad();
      if (oh > 23 || om > 59) return Errorf("parsing time %q: time zone offset out of range", text);
      // The offset is how far local time is ahead of UTC, hence the subtraction at the end:
      // 12:00:00+02:00 has offset 7200 and becomes 10:00:00 UTC.
      offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
    }
  }
  if (!r.AtEnd()) return bad();
  // The month comes first because the day check uses it as a table index.
  if (mo < 1 || mo > 12) return Errorf("parsing time %q: month out of range", text);
  if (d < 1 || d > DaysIn(y, static_cast<unsigned>(mo))) {
    return Errorf("parsing time %q: day out of range", text);
  }
  // A leap second written as :60 is refused.
  if (h > 23 || mi > 59 || s > 59) return Errorf("parsing time %q: time out of range", text);
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Time::FromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, frac);
}

struct Unit {
  std::string_view Name;
  int64_t Nanos;
};
// Three spellings of the microsecond are accepted; FormatDuration writes the second one.
constexpr std::array<Unit, 7> kUnits = {{{"ns", 1},
                                         {"us", 1000},
                                         {"\xC2\xB5s", 1000},
                                         {"\xCE\xBCs", 1000},
                                         {"ms", 1'000'000},
                                         {"s", kNanos},
                                         {"m", 60 * kNanos}}};
constexpr Unit kHour{"h", 3600 * kNanos};

// Writes v/10^prec as a decimal fraction into the tail of buf, dropping trailing zeros.
std::string FracText(uint64_t v, int prec) {
  // Digits come out lowest first, and zeros are skipped until the first other digit. For v = 1500
  // and prec = 3 the two zeros go, 5 stays, and v ends as 1: "1.5".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  std::string whole = std::to_string(v);
  if (!digits.empty()) whole += "." + digits;
  return whole;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // Carries whole seconds out of nsec, in either direction: (5, -1) becomes 4 s and 999,999,999
  // ns. Both lines must divide the same nsec, so sec is changed first.
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) {
  return FromUnix(0, ns);
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(Duration d) const {
  // The sum may be negative or exceed a second; FromUnix brings it back into range.
  return FromUnix(sec_, static_cast<int64_t>(nsec_) + d.count());
}

Duration Time::Sub(Time other) const {
  // Saturates: the distance to the zero time (about 2000 years) does not fit in 64 bits
  // of nanoseconds.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanos - 1;
  const int64_t ds = sec_ - other.sec_;
  // kMaxSec is one second below the limit, which leaves room for the nanosecond difference added
  // in the last line.
  if (ds > kMaxSec) return Duration::max();
  if (ds < -kMaxSec) return Duration::min();
  return Duration(ds * kNanos + (nsec_ - other.nsec_));
}

Time Time::Truncate(Duration d) const {
  // Also keeps a zero interval away from the modulo below.
  if (d.count() <= 0) return *this;
  // Measured from the zero time, as stored intervals (hourly and daily buckets) expect.
  __extension__ using Int128 = __int128;  // nanoseconds since year 1 overflow 64 bits
  const Int128 total = static_cast<Int128>(sec_ - kZeroUnix) * kNanos + nsec_;
  // The remainder has the sign of total, so the cut goes toward the zero time: with an hour as d,
  // 10:47:12 becomes 10:00:00.
  const Int128 cut = total - total % d.count();
  return FromUnix(kZeroUnix + static_cast<int64_t>(cut / kNanos), static_cast<int64_t>(cut % kNanos));
}

namespace {

// PutDigits writes v as exactly width decimal digits ending before end.
void PutDigits(char* end, uint32_t v, int width) {
  for (int k = 0; k < width; ++k) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

void AppendRFC3339Nano(std::string& out, Time t) {
  const Civil c = CivilFromUnix(t.Unix());
  // Years that fit four digits avoid building a temporary string.
  if (c.Year >= 0 && c.Year <= 9999) {
    std::array<char, 4> year{};
    PutDigits(year.data() + year.size(), static_cast<uint32_t>(c.Year), 4);
    out.append(year.data(), year.size());
  } else {
    out += Pad(c.Year, 4);  // rare: keeps the sign and every digit
  }
  // "-MM-DDTHH:MM:SS" and at most ".nnnnnnnnnZ"
  std::array<char, 26> buf{};
  // The buffer holds 26 bytes: 15 for date and time after the year, and up to 11 for the fraction
  // and the "Z".
  char* p = buf.data();
  auto two = [&](char sep, unsigned v) {
    *p++ = sep;
    // PutDigits fills backwards from the end it is given, so p moves past the two digits
    // afterwards.
    PutDigits(p + 2, v, 2);
    p += 2;
  };
  two('-', c.Month);
  two('-', c.Day);
  two('T', c.Hour);
  two(':', c.Minute);
  two(':', c.Second);
  if (t.Nanosecond() != 0) {
    *p++ = '.';
    PutDigits(p + 9, static_cast<uint32_t>(t.Nanosecond()), 9);
    int digits = 9;
    while (p[digits - 1] == '0') --digits;  // the fraction is not zero: a digit stays
    // Leaves p behind the last kept digit, where the "Z" overwrites the first dropped zero:
    // 5,000,000 ns is written as "005000000" and ends as ".005Z".
    p += digits;
  }
  *p++ = 'Z';
  out.append(buf.data(), p);
}

std::string FormatRFC3339Nano(Time t) {
  std::string s;
  AppendRFC3339Nano(s, t);
  return s;
}

// Drops the fraction without rounding.
std::string FormatRFC3339(Time t) {
  return FormatBase(t) + "Z";
}

// The zero time is stored as empty text, not as a date in year 1.
std::string FormatStoreTime(Time t) {
  return t.IsZero() ? std::string() : FormatRFC3339Nano(t);
}

Result<Time> ParseRFC3339(std::string_view text) {
  return ParseLayout(text, 'T', true);
}

Result<Time> ParseDateTime(std::string_view text) {
  return ParseLayout(text, ' ', false);
}

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64, whose positive counterpart does not
  // fit in int64.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < static_cast<uint64_t>(kNanos)) {
    // Below one second: a single unit with a fraction.
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = FracText(u, 3) + "\xC2\xB5s";
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // Built from the right: 3,723,500,000,000 ns gives "3.5s", then 62 minutes leave "2m3.5s",
    // then "1h2m3.5s". Once a larger unit appears the smaller ones stay, so one hour is "1h0m0s".
    const uint64_t secs_frac = u % static_cast<uint64_t>(kNanos);
    uint64_t secs = u / static_cast<uint64_t>(kNanos);
    std::string sec_text = std::to_string(secs % 60);
    if (secs_frac != 0) {
      // The padding keeps leading zeros of the fraction: 5,000,000 becomes "005000000" and then
      // "005".
      std::string f = Pad(static_cast<int64_t>(secs_frac), 9);
      while (!f.empty() && f.back() == '0') f.pop_back();
      sec_text += "." + f;
    }
    out = sec_text + "s";
    secs /= 60;
    if (secs > 0) {
      out = std::to_string(secs % 60) + "m" + out;
      secs /= 60;
      if (secs > 0) out = std::to_string(secs) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// Adds up number and unit pairs, so "1h30m" is 3600 s plus 1800 s. A sign may stand once at the
// front and applies to the whole sum.
Result<Duration> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Errorf("time: invalid duration %q", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    // Number: digits, optional fraction.
    size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    // A digit on either side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!any) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    // The unit reaches to the next digit or point and is compared as a whole, so "ms" is not
    // mistaken for "m".
    if (u == 0) return Errorf("time: missing unit in duration %q", text);
    const std::string_view unit = s.substr(0, u);
    int64_t mult = 0;
    if (unit == kHour.Name) mult = kHour.Nanos;
    for (const Unit& cand : kUnits) {
      if (unit == cand.Name) mult = cand.Nanos;
    }
    // No unit has a zero multiplier, so zero means that nothing matched.
    if (mult == 0) return Errorf("time: unknown unit %q in duration %q", unit, text);
    total += value * static_cast<long double>(mult);
    // Checked after each pair, before the sum is converted to an integer.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(u);
  }
  // The sum is not negative here, as the sign is applied afterwards, so adding one half rounds to
  // the nearest nanosecond.
  auto n = static_cast<int64_t>(total + 0.5L);
  return Duration(neg ? -n : n);
}

}  // namespace vestrion::base
