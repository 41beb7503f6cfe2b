#include "agent/groups/wordpress/wordpress.h"

#include <gtest/gtest.h>

#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::wordpress {
namespace {

class NoHTTP final : public httpclient::Client {
 public:
  int Calls = 0;
  base::Result<httpclient::Response> Do(const base::Context& /*ctx*/,
                                        const httpclient::Request& /*req*/) override {
    ++Calls;
    return base::New("connection refused");
  }
};

// The methods' own checks and error prefixes; the work itself is the manager's (wpcli_test).
TEST(WordPressHandlersTest, MethodErrors) {
  testutil::TempDir dir;
  testutil::FakeRunner runner;
  NoHTTP http;
  wpcli::Manager wp(runner, http, {.Program = dir.Join("wp"), .HomeRoot = dir.Join("home")});
  Handlers h(base::Logger::Discard(), wp);
  Dispatcher d(std::nullopt);
  h.Register(d);
  struct Case {
    std::string Method, Params, Want;
  };
  const Case cases[] = {
      {"InstallWordPress", R"({"uid":"x"})", "installer.wp: bad params: "},
      {"InstallWordPress", R"({"uid":0})", "installer.wp: uid required"},
      // WP-CLI is made present before any other field is looked at.
      {"InstallWordPress", R"({"uid":20001})",
       "installer.wp: ensure wp-cli: wpcli: download: connection refused"},
      {"StageWordPress", R"({"uid":"x"})", "installer.stage: bad params: "},
      {"StageWordPress", R"({"uid":0})", "installer.stage: uid required"},
      {"StageWordPress", R"({"uid":20001,"src_path":"/home/u20001/a"})",
       "wpcli: src_path and dst_path required"},
      {"PromoteWordPress", R"({"uid":0})", "installer.promote: uid required"},
      {"PromoteWordPress",
       R"({"uid":20001,"staging_path":"/a","live_path":"/b","backup_path":"/c","staging_db":"u20001_a",
           "live_db":"u20001_b","from_url":"https://a.example","to_url":"-https://b.example"})",
       "wpcli: URL \"-https://b.example\" is not an http(s) URL"},
  };
  for (const Case& c : cases) {
    const rpc::Response r = d.Dispatch(
        base::Context(), rpc::Request{.Method = c.Method, .Params = base::json::RawJson{c.Params}});
    ASSERT_TRUE(r.Error) << c.Method << " " << c.Params;
    EXPECT_TRUE(r.Error->Message.starts_with(c.Want)) << r.Error->Message;
  }
  EXPECT_EQ(http.Calls, 1);
  EXPECT_TRUE(runner.Calls().empty());
}

}  // namespace
}  // namespace vestrion::agent::wordpress
