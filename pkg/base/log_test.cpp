/*
 * Logs through a MemorySink and parses the stored line back, checking the level filter, the key
 * order and how attribute values are rendered.
 */
#include "pkg/base/log.h"

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::base {
namespace {

TEST(LogTest, JsonLineWithAttributesInOrder) {
  auto sink = std::make_shared<MemorySink>();
  // The default minimum is info, so the Debug call below leaves no line and the count stays at
  // one.
  const Logger log(sink);
  log.With({{"svc", "authd"}})
      .Warn("ssh: authd path incomplete", {{"helper_present", false},
                                           {"uid", uint32_t{20001}},
                                           {"err", New("boom <x>")},
                                           {"took", std::chrono::milliseconds(300)}});
  log.Debug("dropped");
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1U);
  const std::string& line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  auto doc = json::Parse(line);
  ASSERT_TRUE(doc);
  const auto& obj = doc->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  const std::vector<std::string> want = {"time",           "level", "msg", "svc",
                                         "helper_present", "uid",   "err", "took"};
  // Order matters: fixed keys first, then svc from With, then the call's attributes as listed.
  // This relies on the parsed object iterating in insertion order.
  EXPECT_EQ(keys, want);
  EXPECT_EQ(obj.at("level").as_string(), "WARN");
  EXPECT_EQ(obj.at("err").as_string(), "boom <x>");
  EXPECT_EQ(obj.at("took").as_string(), "300ms");
  EXPECT_TRUE(ParseRFC3339(std::string_view(obj.at("time").as_string())));
}

}  // namespace
}  // namespace vestrion::base
