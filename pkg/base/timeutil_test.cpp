/*
 * Pins the text forms of instants and durations to exact strings and checks the arithmetic at its
 * edges. The table-driven tests format a value, compare the text, then parse that text back and
 * expect the starting value, so a change to one direction shows up against the other. Error texts
 * of the duration parser are compared word for word, which makes them part of what callers may
 * rely on.
 */
#include "pkg/base/timeutil.h"

#include <gtest/gtest.h>

namespace vestrion::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroTime) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatStoreTime(zero), "");
  auto back = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsZero());
}

TEST(TimeTest, FormatTrimsFraction) {
  struct Case {
    Time T;
    const char* Want;
  };
  // 1000 ns is one microsecond, so six fraction digits remain after trimming. Second -1 checks
  // borrowing below the epoch, and 951782400 falls on the leap day of a century year.
  const Case cases[] = {
      {Time::FromUnix(1714558830), "2024-05-01T10:20:30Z"},
      {Time::FromUnix(1714558830, 500'000'000), "2024-05-01T10:20:30.5Z"},
      {Time::FromUnix(1714558830, 123'456'789), "2024-05-01T10:20:30.123456789Z"},
      {Time::FromUnix(1714558830, 1000), "2024-05-01T10:20:30.000001Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.T), c.Want);
    auto back = ParseRFC3339(c.Want);
    ASSERT_TRUE(back) << c.Want;
    EXPECT_EQ(*back, c.T) << c.Want;
  }
}

TEST(TimeTest, ParseOffsetsAndDateTime) {
  const Time want = Time::FromUnix(1714558830);
  // 12:20:30 at +02:00 is 10:20:30 UTC, as is 05:20:30 at -05:00, so the offset is subtracted from
  // the local time.
  EXPECT_EQ(*ParseRFC3339("2024-05-01T12:20:30+02:00"), want);
  EXPECT_EQ(*ParseRFC3339("2024-05-01T05:20:30-05:00"), want);
  EXPECT_EQ(*ParseDateTime("2024-05-01 10:20:30"), want);
  EXPECT_EQ(*ParseDateTime("2024-05-01 10:20:30.25"), want.Add(250ms));
  for (const char* bad : {"yesterday", "2024-05-01", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z",
                          "2024-05-01T10:20:30", "2024-05-01T10:20:30Zjunk", "2024-05-01 10:20:30Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad) && ParseDateTime(bad)) << bad;
  }
}

TEST(TimeTest, ArithmeticAndTruncate) {
  const Time t = Time::FromUnix(1714558830, 900'000'000);
  // 0.9 s plus 0.2 s must carry into the next second and leave 100 ms.
  EXPECT_EQ(t.Add(200ms), Time::FromUnix(1714558831, 100'000'000));
  EXPECT_EQ(t.Add(200ms).Sub(t), 200ms);
  EXPECT_EQ(FormatRFC3339(t.Truncate(1h)), "2024-05-01T10:00:00Z");
  EXPECT_EQ(t.Sub(Time()), Duration::max());  // saturates instead of overflowing
  EXPECT_EQ(Time().Sub(t), Duration::min());
  // The zero time is a midnight, so multiples of 24h since then fall on UTC midnights.
  EXPECT_EQ(FormatRFC3339(t.Truncate(24h)), "2024-05-01T00:00:00Z");
}

TEST(DurationTest, FormatAndParse) {
  struct Case {
    Duration D;
    const char* Text;
  };
  // Hours are the largest unit written, so 26h stays 26h0m3s.
  const Case cases[] = {
      {0s, "0s"},   {90min, "1h30m0s"},       {5min, "5m0s"}, {300ms, "300ms"},      {1500ms, "1.5s"},
      {1ns, "1ns"}, {1500ns, "1.5\xC2\xB5s"}, {-2s, "-2s"},   {26h + 3s, "26h0m3s"}, {8h, "8h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.D), c.Text);
    auto back = ParseDuration(c.Text);
    ASSERT_TRUE(back) << c.Text;
    EXPECT_EQ(*back, c.D) << c.Text;
  }
  EXPECT_EQ(*ParseDuration("1.5h"), 90min);
  EXPECT_EQ(*ParseDuration("90s"), 90s);
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  // Zero is accepted without a unit; another bare number, such as 3600 below, is an error.
  EXPECT_EQ(*ParseDuration("0"), 0s);
  EXPECT_EQ(ParseDuration("3600").error().Message(), "time: missing unit in duration \"3600\"");
  EXPECT_EQ(ParseDuration("soon").error().Message(), "time: invalid duration \"soon\"");
  EXPECT_EQ(ParseDuration("5d").error().Message(), "time: unknown unit \"d\" in duration \"5d\"");
  EXPECT_FALSE(ParseDuration(""));
}

}  // namespace
}  // namespace vestrion::base
