#include "pkg/rpc/catalogue.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vestrion::rpc {
namespace {

TEST(CatalogueTest, CountsAndOrder) {
  ASSERT_EQ(kMethods.size(), 123U);
  size_t in_interface = 0;
  size_t panel_callers = 0;
  size_t tool = 0;
  size_t client_ops = 0;
  std::set<std::string_view> outside;
  for (size_t i = 0; i < kMethods.size(); ++i) {
    const MethodInfo& m = kMethods[i];
    if (i > 0) {
      EXPECT_LT(kMethods[i - 1].name, m.name) << "sorted by bytes, no duplicates";
    }
    client_ops += m.client_operation ? 1 : 0;
    tool += (m.notes & kAlsoTool) != 0 ? 1 : 0;
    if (!m.in_interface) {
      outside.insert(m.name);
      continue;
    }
    ++in_interface;
    panel_callers += (m.notes & kNoPanelCaller) == 0 ? 1 : 0;
  }
  EXPECT_EQ(in_interface, 120U);
  EXPECT_EQ(panel_callers, 103U);
  EXPECT_EQ(in_interface - panel_callers, 17U);
  EXPECT_EQ(client_ops, 121U);
  EXPECT_EQ(tool, 11U);
  EXPECT_EQ(outside, (std::set<std::string_view>{"InstallPostfwd", "PostfwdStatus", "SetPostfwdLimits"}));
}

}  // namespace
}  // namespace vestrion::rpc
