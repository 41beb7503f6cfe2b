// The replay's test fixture: a real store, the fake agent answering every method the replay
// sends, two accounts, and archives made by the archive writer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/importflow/importflow.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/archive/archive.h"
#include "pkg/archive/manifest.h"

namespace vestrion::importflow::testing {

// SetUp registers an answer for exactly these methods, so a replay step that starts sending
// another one needs its name added here.
inline const std::vector<std::string> kReplayMethods = {
    "CreateDomainConfig", "CreateDNSZone", "UpsertDNSRecord",   "ReloadMailMaps",    "CreateDBUserNamed",
    "GrantDBPrivileges",  "CronApply",     "SetAuthorizedKeys", "SetPHPIniOverrides"};

// A test builds a manifest, passes it to Replay, then checks the returned report, the store
// through repos_, and the requests the agent received through Sent.
class ReplayTest : public store::testing::StoreTest {
 protected:
  // The base class goes first because Repos is built over its store().
  void SetUp() override {
    StoreTest::SetUp();
    repos_ = std::make_unique<store::Repos>(store());
    for (const std::string& m : kReplayMethods) {
      // Every listed method succeeds with an empty JSON object, whatever the request's parameters
      // are.
      agent_.On(m, [](const rpc::Request&) { return agenttest::Answer::ResultJson("{}"); });
    }
    auto client = agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(30));
    // A failed dial ends SetUp here, and gtest then skips the test body, so no test runs with a
    // null client_.
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    const int64_t pkg = MakePackage();
    // Only the ID of the new account is used; the account kept is the row read back through Repos.
    // Both accounts share one package and so the same limits.
    owner_ = *repos_->Accounts.GetAccount(ctx_, MakeAccount("owner", pkg).ID);
    other_ = *repos_->Accounts.GetAccount(ctx_, MakeAccount("other", pkg).ID);
  }

  // The Deps borrow repos_ and client_ as raw pointers, so they must not outlive the fixture. A
  // test can change a field of the returned copy and pass it to the two-argument Replay.
  Deps MakeDeps() {
    return Deps{.Store = repos_.get(),
                .Agent = client_.get(),
                .ServerIP = "203.0.113.10",
                .DefaultNameservers = {"ns1.host.test", "ns2.host.test"},
                .AdminEmail = "hostmaster@host.test",
                .SSLCertDir = dir_.Join("ssl"),
                .PlatformNames = {.PanelHostname = "panel.host.test",
                                  .Nameservers = {"ns1.host.test", "ns2.host.test"}}};
  }

  ReplayReport Replay(const archive::Manifest& m, const Deps& d) {
    // The replay always targets owner_. Err is the failure of the run as a whole; failures of
    // single items are in the report and do not fail the test here.
    const Replayed out = d.ReplayManifest(ctx_, owner_.ID, &m);
    EXPECT_FALSE(out.Err) << out.Err.Message();
    return out.Report;
  }
  ReplayReport Replay(const archive::Manifest& m) { return Replay(m, MakeDeps()); }

  // WriteArchive writes an archive of m with the files given (name, content) and answers its path.
  std::string WriteArchive(archive::Manifest m,
                           const std::vector<std::pair<std::string, std::string>>& files) {
    // The archive is built in memory and reaches the disk only after Close. The writer gets the
    // address of m, which is this function's own copy and outlives it.
    archive::StringSink sink;
    auto w = archive::Writer::New(sink);
    EXPECT_TRUE(w);
    (*w)->SetManifest(&m);
    for (const auto& [name, content] : files) EXPECT_TRUE((*w)->WriteFile(name, 0644, content));
    EXPECT_TRUE((*w)->Close());
    // The counter rises before use, giving archive-1.vra, then archive-2.vra, so one test can
    // write several archives without overwriting.
    const std::string path = dir_.Join("archive-" + std::to_string(++archives_) + ".vra");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << sink.Data;
    return path;
  }

  // Sent is the params of each request of method, in order.
  template <typename T>
  std::vector<T> Sent(std::string_view method) {
    std::vector<T> out;
    for (const rpc::Request& req : agent_.Requests(method)) {
      // A request that does not parse as T fails the test and is left out, so the answer can be
      // shorter than the number of requests.
      auto r = base::json::Unmarshal<T>(req.Params.Text);
      EXPECT_TRUE(r) << req.Params.Text;
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }

  int64_t MakeDomain(const types::Account& acct, const std::string& name) {
    auto id = repos_->Domains.CreateDomain(ctx_, store::NewDomain{.AccountID = acct.ID,
                                                                  .Name = name,
                                                                  .Type = types::kDomainTypePrimary,
                                                                  .DocRoot = "/home/x/public_html",
                                                                  .PHPVersion = "8.2"});
    EXPECT_TRUE(id) << id.error().Message();
    // A failed insert is already recorded as a test failure; the test goes on with ID 0.
    return id.value_or(0);
  }

  // Members are destroyed in reverse order, so client_ goes before the agent whose socket it
  // dialed.
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  std::unique_ptr<store::Repos> repos_;
  types::Account owner_;
  types::Account other_;
  int archives_ = 0;
};

}  // namespace vestrion::importflow::testing
