// The client sources against a fake WHM API on loopback: what an endpoint names reaches the
// client, the pin included.
#include <gtest/gtest.h>

#include "panel/internal/api/migrations/sources.h"
#include "pkg/base/context.h"
#include "pkg/whmsrc/whmtest/fakewhm.h"

namespace vestrion::api::migrations {
namespace {

TEST(ClientSourcesTest, TheWHMEndpointReachesTheClientWithItsPin) {
  auto fake = whmsrc::whmtest::FakeWHM::Start("root", "tok");
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->SetAccounts({{.User = "carol", .Domain = "carol.example"}});
  const ClientSources sources;
  const base::Context ctx = base::Context::Background();
  Endpoint e{.Hostname = "127.0.0.1", .Port = (*fake)->Port(), .User = "root", .Credential = "tok"};

  auto first = sources.WHM(e);
  auto probed = first->Probe(ctx);
  ASSERT_TRUE(probed) << probed.error().Message();
  EXPECT_EQ(probed->WHMTLSFingerprint, (*fake)->Fingerprint());
  auto accounts = first->ListAccounts(ctx);
  ASSERT_TRUE(accounts) << accounts.error().Message();
  ASSERT_EQ(accounts->size(), 1U);
  EXPECT_EQ((*accounts)[0].User, "carol");
  EXPECT_EQ(first->SeenTLSFingerprint(), (*fake)->Fingerprint());

  struct Case {
    std::string Pin, Token;
    bool OK;
  };
  for (const Case& c : {Case{(*fake)->Fingerprint(), "tok", true}, Case{std::string(64, 'a'), "tok", false},
                        Case{(*fake)->Fingerprint(), "wrong", false}}) {
    e.PinnedTLSFingerprint = c.Pin;
    e.Credential = c.Token;
    EXPECT_EQ(static_cast<bool>(sources.WHM(e)->Probe(ctx)), c.OK) << c.Pin << " " << c.Token;
  }
}

}  // namespace
}  // namespace vestrion::api::migrations
