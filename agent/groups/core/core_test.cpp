/*
 * Checks the time text under fixed zones, then sends Ping through a real Dispatcher with several
 * parameter texts, malformed JSON among them. The zone test sets TZ for the whole process and
 * unsets it at the end.
 */
#include "agent/groups/core/core.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/base/json.h"

namespace vestrion::agent::core {
namespace {

TEST(PingTimeTest, LocalZoneText) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalRFC3339Nano(base::Time::FromUnix(1714558830, 500000000)), "2024-05-01T10:20:30.5Z");
  ::setenv("TZ", "EST5EDT", 1);  // no zone files needed
  ::tzset();
  // The same instant as above without a fraction: 10:20:30 UTC less four hours of summer time, and
  // no decimal point.
  EXPECT_EQ(FormatLocalRFC3339Nano(base::Time::FromUnix(1714558830, 0)), "2024-05-01T06:20:30-04:00");
  ::unsetenv("TZ");
  ::tzset();
}

// Ping takes no request record: whatever params come with it, the answer is the host's time.
TEST(PingTest, AnswersTheTimeWhateverTheParams) {
  Handlers h;
  Dispatcher d(std::nullopt);
  h.Register(d);
  EXPECT_EQ(d.Methods(), std::vector<std::string>{"Ping"});
  for (const std::string params : {"", "null", "{}", R"({"x":1})", "{not json"}) {
    rpc::Request req;
    req.ID = 7;
    req.Method = "Ping";
    req.Params.Text = params;
    const rpc::Response resp = d.Dispatch(base::Context(), req);
    ASSERT_FALSE(resp.Error) << params << ": " << resp.Error->Message;
    auto ping = base::json::Unmarshal<rpc::PingResp>(resp.Result.Text);
    ASSERT_TRUE(ping) << resp.Result.Text;
    // The clock moves, so only the format is checked.
    EXPECT_TRUE(base::ParseRFC3339(ping->ServerTime)) << ping->ServerTime;
  }
}

}  // namespace
}  // namespace vestrion::agent::core
