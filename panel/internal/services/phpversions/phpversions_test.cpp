/*
 * Drives a Catalog against a fake agent and a clock moved by hand, and counts the WebStatus
 * requests the agent received to tell a kept answer from a fresh read. The fixture scripts a first
 * answer of 8.2 and 8.3; a test that needs the host to change replaces it with Reply, Fail or On,
 * then checks both what the catalog returns and how far the count rose. The last test puts a Watch
 * between the caller and the same client, and checks which of its calls make the catalog ask
 * again.
 */
#include "panel/internal/services/phpversions/phpversions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/rpc/messages.h"

namespace vestrion::phpversions {
namespace {

using namespace std::chrono_literals;

// Time stands still until Advance is called, so a test crosses the recheck interval without
// sleeping. The value is atomic so that threads sharing a catalog that holds this clock can read
// it without a data race.
class SetClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::Time::FromUnixNano(now_ns_.load()); }
  void Advance(base::Duration d) { now_ns_ += d.count(); }

 private:
  std::atomic<int64_t> now_ns_{1'700'000'000'000'000'000};
};

// The order of the members matters: agent_ must exist before client_ dials its socket, and
// catalog_ gets a bare pointer to the client, so it is declared after client_ and destroyed before
// it. The clock is shared, which lets a test advance the one the catalog was given.
class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest()
      : client_(std::move(*agentclient::DialWithCallTimeout(agent_.socket_path(), 10s))),
        clock_(std::make_shared<SetClock>()),
        catalog_(client_.get(), base::Logger::Discard(), clock_) {
    agent_.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.3"}, .PHPDefault = "8.3"});
  }

  size_t Asked() const { return agent_.Requests("WebStatus").size(); }

  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  std::shared_ptr<SetClock> clock_;
  Catalog catalog_;
  base::Context ctx_;
};

TEST_F(CatalogTest, TheHostIsAskedOnceAndItsAnswerKept) {
  for (int i = 0; i < 3; ++i) {
    const Installed got = catalog_.Current(ctx_);
    EXPECT_TRUE(got.Known);
    EXPECT_EQ(got.Versions, (std::vector<std::string>{"8.2", "8.3"}));
    EXPECT_EQ(got.Default, "8.3");
  }
  EXPECT_EQ(Asked(), 1U);
  catalog_.Invalidate();
  EXPECT_TRUE(catalog_.Current(ctx_).Known);
  EXPECT_EQ(Asked(), 2U) << "asked again after Invalidate";
}

TEST_F(CatalogTest, AFailedReadIsNotKept) {
  agent_.Fail("WebStatus", "internal", "boom");
  // Current and Check both go to the host here, since a failed read leaves nothing to answer from.
  // They make two of the three requests counted below.
  EXPECT_FALSE(catalog_.Current(ctx_).Known);
  EXPECT_FALSE(catalog_.Check(ctx_, "8.4").Known);
  agent_.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.4"}});
  EXPECT_EQ(catalog_.Current(ctx_).Versions, std::vector<std::string>{"8.4"});
  // Served from the answer the line above read, so the count stays at 3.
  EXPECT_EQ(catalog_.Current(ctx_).Versions, std::vector<std::string>{"8.4"});
  EXPECT_EQ(Asked(), 3U) << "each failed read asked, the good one once";

  // A catalog without a client reports the versions as unknown.
  Catalog no_agent(nullptr, base::Logger::Discard());
  EXPECT_FALSE(no_agent.Current(ctx_).Known);
}

TEST_F(CatalogTest, CallersAtOnceShareOneRead) {
  std::vector<std::jthread> callers;
  std::atomic<int> known{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { known += catalog_.Current(ctx_).Known ? 1 : 0; });
  }
  // Destroying a jthread joins it, so clearing the vector waits for the eight callers. Without it
  // the checks below could run before the last of them had counted itself.
  callers.clear();
  EXPECT_EQ(known.load(), 8);
  EXPECT_EQ(Asked(), 1U);
}

// An install that ends while the host is being asked leaves that answer stale: it may have
// been read before the install.
TEST_F(CatalogTest, AnInvalidateDuringAReadIsNotLost) {
  // The handler runs while the catalog waits for its answer, so the Invalidate falls between the
  // request and the reply. Invalidate must therefore be able to return while a read is pending.
  agent_.On("WebStatus", [this](const rpc::Request&) {
    catalog_.Invalidate();
    return agenttest::Answer::Result(rpc::WebStatusResp{.PHPVersions = {"8.2"}});
  });
  // The waiting caller still gets the 8.2 answer, but it must not be kept: the next Current asks
  // again and sees 8.4, and the one after is served from that. Three calls make two requests.
  EXPECT_TRUE(catalog_.Current(ctx_).Known);
  agent_.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.4"}});
  EXPECT_EQ(catalog_.Current(ctx_).Versions, (std::vector<std::string>{"8.2", "8.4"}));
  EXPECT_EQ(catalog_.Current(ctx_).Versions, (std::vector<std::string>{"8.2", "8.4"}));
  EXPECT_EQ(Asked(), 2U);
}

// A version the kept answer lacks is asked for again, at most once per kRecheckEvery: one
// installed by hand is taken without a restart, and a flood of requests for a missing one
// does not reach the host each time.
TEST_F(CatalogTest, AMissingVersionIsRecheckedAtMostOncePerInterval) {
  EXPECT_TRUE(catalog_.Check(ctx_, "8.3").Has("8.3"));
  // The clock has not moved since the read above, so the lack of 8.4 is taken from an answer of
  // age zero and costs no request.
  EXPECT_FALSE(catalog_.Check(ctx_, "8.4").Has("8.4"));
  EXPECT_EQ(Asked(), 1U) << "the answer just read is not asked again";

  agent_.Reply("WebStatus", rpc::WebStatusResp{.PHPVersions = {"8.2", "8.3", "8.4"}});
  // Advancing by exactly kRecheckEvery must already allow the recheck; the bound is inclusive.
  clock_->Advance(kRecheckEvery);
  EXPECT_TRUE(catalog_.Check(ctx_, "8.4").Has("8.4"));
  EXPECT_EQ(Asked(), 2U);
  // The recheck for 8.4 started a new interval, so the missing 8.1 is answered without asking, and
  // 8.2 is in the kept answer anyway.
  EXPECT_FALSE(catalog_.Check(ctx_, "8.1").Has("8.1"));
  EXPECT_TRUE(catalog_.Check(ctx_, "8.2").Has("8.2"));
  EXPECT_EQ(Asked(), 2U);
}

// Watch tells the catalog of every call that may install a version the kept answer lacks,
// failed ones too: the install may have happened before a later step failed.
TEST_F(CatalogTest, WatchedCallsThatMayInstallAVersionRefreshTheAnswer) {
  Watch watched(*client_, catalog_);
  agent_.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  agent_.Reply("SetPHPVersion", rpc::SetPHPVersionResp{});
  agent_.Fail("InstallPHP", "internal", "install_php: apt: failed");
  agent_.Reply("PurgePageCache", rpc::PurgePageCacheResp{});
  struct Case {
    const char* name;
    std::function<void()> call;
    bool asks_again;
  };
  // The WebStatus reply stays at 8.2 and 8.3 throughout, so 8.4 and 8.1 are still new to the
  // catalog in each row, whatever the rows before it did.
  const Case cases[] = {
      {"a site on a kept version",
       [&] { (void)watched.CreateDomainConfig(ctx_, {.Domain = "a.test", .PHPVersion = "8.3"}); }, false},
      {"a site on a new version",
       [&] { (void)watched.CreateDomainConfig(ctx_, {.Domain = "a.test", .PHPVersion = "8.4"}); }, true},
      {"a move to a kept version", [&] { (void)watched.SetPHPVersion(ctx_, {.NewVersion = "8.2"}); }, false},
      {"a move to a new version", [&] { (void)watched.SetPHPVersion(ctx_, {.NewVersion = "8.1"}); }, true},
      {"a failed install", [&] { (void)watched.InstallPHP(ctx_, {.Version = "8.4"}); }, true},
      {"another call", [&] { (void)watched.PurgePageCache(ctx_, {.Domain = "a.test"}); }, false},
  };
  for (const Case& c : cases) {
    // Fills the catalog before counting, as the row before may have left it without an answer. The
    // Current after the call then adds one request if the call dropped the answer, and none if it
    // did not.
    ASSERT_TRUE(catalog_.Current(ctx_).Known);
    const size_t before = Asked();
    c.call();
    ASSERT_TRUE(catalog_.Current(ctx_).Known);
    EXPECT_EQ(Asked() - before, c.asks_again ? 1U : 0U) << c.name;
  }
  EXPECT_EQ(agent_.Requests("InstallPHP").size(), 1U) << "the call itself reaches the agent";
}

}  // namespace
}  // namespace vestrion::phpversions
