#include "pkg/rpc/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"

namespace vestrion::rpc {
namespace {

// A record leads to its method, and nothing else leads anywhere.
static_assert(std::is_same_v<MethodOf<CreateAccountReq>::type, method::CreateAccount>);
static_assert(std::is_same_v<MethodOf<CreateAccountResp>::type, method::CreateAccount>);
static_assert(std::is_same_v<MethodOf<PingResp>::type, method::Ping>);
static_assert(std::is_void_v<method::Ping::Req>);
static_assert(!MethodOf<int>::kKnown && !MethodOf<Request>::kKnown);
static_assert(method::PostfwdStatus::Group::kName == "Postfwd");

TEST(CatalogueTest, MethodsAndGroupsAreSortedByBytesWithoutDuplicates) {
  for (size_t i = 1; i < kMethods.size(); ++i) {
    EXPECT_LT(kMethods[i - 1].Name, kMethods[i].Name) << "sorted by bytes, no duplicates";
  }
  for (size_t i = 1; i < kGroups.size(); ++i) {
    EXPECT_LT(kGroups[i - 1], kGroups[i]) << "sorted by bytes, no duplicates";
  }
  EXPECT_FALSE(kMethods.empty());
}

TEST(CatalogueTest, EveryMethodHasAKnownGroupAndEveryGroupAMethod) {
  const std::set<std::string_view> groups(kGroups.begin(), kGroups.end());
  std::set<std::string_view> used;
  for (const MethodInfo& m : kMethods) {
    EXPECT_TRUE(groups.contains(m.Group)) << m.Name << ": unknown group " << m.Group;
    used.insert(m.Group);
  }
  EXPECT_EQ(used, groups);
}

TEST(CatalogueTest, NotesAgreeWithTheOperations) {
  for (const MethodInfo& m : kMethods) {
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(m.Notes & ~unsigned{kNoPanelCaller | kAlsoTool}, 0U) << "unknown note";
    // The seam hands each operation to the client's operation of the same name.
    EXPECT_TRUE(!m.InInterface || m.ClientOperation);
    EXPECT_TRUE((m.Notes & kAlsoTool) == 0 || m.ClientOperation) << "the tool sends it through the client";
    EXPECT_TRUE((m.Notes & kNoPanelCaller) == 0 || m.InInterface)
        << "only a seam operation can lack a caller";
  }
}

// The agent finds a handler's method by its records, so each record belongs to one method.
TEST(CatalogueTest, RecordsAreNamedAfterTheirMethod) {
  struct Line {
    std::string Name, Req, Resp;
  };
  const std::vector<Line> lines = {
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) {#Name, #ReqT, #RespT},
#define VESTRION_RPC_TOOL_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_SERVED_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) {#Name, "", #RespT},
#define VESTRION_RPC_SERVED_METHOD_NOREQ VESTRION_RPC_METHOD_NOREQ
#include "pkg/rpc/methods.inc"
  };
  ASSERT_EQ(lines.size(), kMethods.size());
  for (const Line& l : lines) {
    EXPECT_TRUE(l.Req.empty() || l.Req == l.Name + "Req") << l.Req;
    EXPECT_EQ(l.Resp, l.Name + "Resp");
  }
}

// A method's records live in the header of its handler group, messages_<group>.h with the
// group's name in lower case, so that a group's records are found, and included, by its name.
TEST(CatalogueTest, RecordsLiveInTheirGroupsHeader) {
  struct Line {
    std::string Group, Req, Resp;
  };
  const std::vector<Line> lines = {
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) {#grp, #ReqT, #RespT},
#define VESTRION_RPC_TOOL_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_SERVED_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) {#grp, "", #RespT},
#define VESTRION_RPC_SERVED_METHOD_NOREQ VESTRION_RPC_METHOD_NOREQ
#include "pkg/rpc/methods.inc"
  };
  std::map<std::string, std::string> headers;
  for (const Line& l : lines) {
    std::string& text = headers[l.Group];
    if (text.empty()) {
      const std::string path =
          std::string(VESTRION_SOURCE_DIR) + "/pkg/rpc/messages_" + base::AsciiLower(l.Group) + ".h";
      auto read = base::ReadFile(path);
      ASSERT_TRUE(read) << read.error().Message();
      text = *read;
    }
    for (const std::string& record : {l.Req, l.Resp}) {
      if (record.empty()) continue;
      EXPECT_NE(text.find("\nstruct " + record + " {"), std::string::npos)
          << record << " is not in messages_" << base::AsciiLower(l.Group) << ".h";
    }
  }
}

// Every typed operation of the client sends the method of its own name, and the client has
// one exactly for the methods the catalogue marks so.
TEST(CatalogueTest, EveryClientOperationSendsItsMethod) {
  agenttest::FakeAgent agent;
  for (const MethodInfo& m : kMethods) {
    agent.On(std::string(m.Name), [](const Request&) { return agenttest::Answer::ResultJson("{}"); });
  }
  auto client = Client::Dial(agent.socket_path());
  ASSERT_TRUE(client);
  const base::Context ctx;
  using Op = std::function<base::Error(Client&)>;
  const std::vector<Op> ops = {
#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) \
  [&](Client& c) { return base::ErrorOf(c.Name(ctx, ReqT{})); },
#define VESTRION_RPC_TOOL_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) \
  [&](Client& c) { return base::ErrorOf(c.Name(ctx)); },
#include "pkg/rpc/methods.inc"
  };
  std::vector<std::string> want;
  for (const MethodInfo& m : kMethods) {
    if (m.ClientOperation) want.emplace_back(m.Name);
  }
  for (const Op& op : ops) {
    const base::Error e = op(**client);
    EXPECT_FALSE(e) << e.Message();
  }
  std::vector<std::string> sent;
  for (const Request& r : agent.Requests()) sent.push_back(r.Method);
  EXPECT_EQ(sent, want);
}

}  // namespace
}  // namespace vestrion::rpc
