/*
 * Drives the WordPress handlers through a real Dispatcher and a real manager, with only the HTTP
 * client and the command runner faked. Requests go in as JSON and answers are compared as the
 * panel would receive them, so parameter decoding, error prefixes and codes are covered along the
 * way. The fakes count or record their calls, which shows how far a request got before it was
 * refused. The manager's paths lie in a temporary directory, so no WP-CLI of the host is used.
 */
#include "agent/groups/wordpress/wordpress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::wordpress {
namespace {

// A client whose requests all fail, as on a host without a network. Calls tells how many were
// tried.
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
    // Want is only the beginning of the message, because the JSON reader's own words follow "bad
    // params: ".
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
  // The single call comes from the install with uid 20001, the one case that reaches the WP-CLI
  // download. Bad parameters and uid 0 stop earlier, and neither stage nor promote fetches the
  // program.
  EXPECT_EQ(http.Calls, 1);
  // Every refusal in the table comes before a command is run.
  EXPECT_TRUE(runner.Calls().empty());
}

// A WP-CLI that cannot be fetched fails the install with the code the panel words.
TEST(WordPressHandlersTest, UnobtainableWPCLIHasItsCode) {
  testutil::TempDir dir;
  testutil::FakeRunner runner;
  NoHTTP http;
  wpcli::Manager wp(runner, http, {.Program = dir.Join("wp"), .HomeRoot = dir.Join("home")});
  Handlers h(base::Logger::Discard(), wp);
  Dispatcher d(std::nullopt);
  h.Register(d);
  // The uid alone is enough: the download fails before the manager looks at the site, admin and
  // database fields.
  const rpc::Response r = d.Dispatch(
      base::Context(),
      rpc::Request{.Method = "InstallWordPress", .Params = base::json::RawJson{R"({"uid":20001})"}});
  ASSERT_TRUE(r.Error);
  // The code is spelled out and not taken from the rpc constant, so a change of the value the
  // panel receives is caught.
  EXPECT_EQ(r.Error->Code, "wp_cli_unavailable") << r.Error->Message;
}

// ScriptedHTTP answers each URL as the test says; any other URL is out of reach.
class ScriptedHTTP final : public httpclient::Client {
 public:
  std::map<std::string, int> Status;  // URL to status; absent: the connection fails
  std::vector<std::string> Asked;     // "METHOD URL"
  base::Result<httpclient::Response> Do(const base::Context& /*ctx*/,
                                        const httpclient::Request& req) override {
    // Recorded before the lookup, so requests that then fail to connect are listed as well.
    Asked.push_back(req.Method + " " + req.URL);
    const auto it = Status.find(req.URL);
    if (it == Status.end()) return base::New("Could not resolve host");
    // A status without a body is enough, since the host check reads nothing else of the answer.
    return httpclient::Response{.Status = it->second};
  }
};

// The check tells what an install would lack, asking the download services without fetching
// anything, and never the WP-CLI download once the program is in place.
TEST(WordPressHandlersTest, CheckSaysWhatTheHostLacks) {
  constexpr std::string_view kCLI = "http://wpcli.test/wp-cli.phar";
  constexpr std::string_view kCore = "http://core.test/version-check/";
  struct Case {
    std::string Name;
    bool Present;
    std::map<std::string, int> Status;
    std::string WantResult;
    std::vector<std::string> WantAsked;
  };
  // When the program is in place only the release service is asked. When it is absent, a HEAD for
  // the download comes first. A 404 there counts like no connection at all: the "download refused"
  // and "offline" cases both list wp_cli_unavailable.
  const std::vector<Case> cases = {
      {"in place, release service answers",
       true,
       {{std::string(kCore), 200}},
       R"({"wp_cli_present":true,"lacks":[]})",
       {"GET " + std::string(kCore)}},
      {"fetchable",
       false,
       {{std::string(kCLI), 200}, {std::string(kCore), 200}},
       R"({"wp_cli_present":false,"lacks":[]})",
       {"HEAD " + std::string(kCLI), "GET " + std::string(kCore)}},
      {"download refused",
       false,
       {{std::string(kCLI), 404}, {std::string(kCore), 200}},
       R"({"wp_cli_present":false,"lacks":["wp_cli_unavailable"]})",
       {"HEAD " + std::string(kCLI), "GET " + std::string(kCore)}},
      {"offline",
       false,
       {},
       R"({"wp_cli_present":false,"lacks":["wp_cli_unavailable","wordpress_unreachable"]})",
       {"HEAD " + std::string(kCLI), "GET " + std::string(kCore)}},
      {"in place, offline",
       true,
       {},
       R"({"wp_cli_present":true,"lacks":["wordpress_unreachable"]})",
       {"GET " + std::string(kCore)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TempDir dir;
    if (c.Present) {
      // 4096 bytes, since the manager takes a file of 1024 bytes or fewer for absent. The content
      // is never run.
      ASSERT_TRUE(base::WriteFileAtomic(dir.Join("wp"), std::string(4096, 'x'), {.Mode = 0755}));
    }
    testutil::FakeRunner runner;
    ScriptedHTTP http;
    http.Status = c.Status;
    wpcli::Manager wp(runner, http,
                      {.Program = dir.Join("wp"),
                       .DownloadURL = std::string(kCLI),
                       .CoreCheckURL = std::string(kCore),
                       .HomeRoot = dir.Join("home")});
    Handlers h(base::Logger::Discard(), wp);
    Dispatcher d(std::nullopt);
    h.Register(d);
    const rpc::Response r = d.Dispatch(
        base::Context(), rpc::Request{.Method = "CheckWordPressHost", .Params = base::json::RawJson{"{}"}});
    ASSERT_FALSE(r.Error) << r.Error->Message;
    // The whole JSON text is compared, so the order within "lacks" and the empty list, written as
    // [] and not left out, are part of what is tested.
    EXPECT_EQ(r.Result.Text, c.WantResult);
    EXPECT_EQ(http.Asked, c.WantAsked);
    // The program must be there exactly when the test put it there: checking a host installs
    // nothing.
    EXPECT_EQ(std::filesystem::exists(dir.Join("wp")), c.Present) << "nothing is fetched";
    EXPECT_TRUE(runner.Calls().empty());
  }
}

}  // namespace
}  // namespace vestrion::agent::wordpress
