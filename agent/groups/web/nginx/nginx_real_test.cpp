// The rendered vhosts under the real nginx: "nginx -t" and "nginx -s reload" as the agent runs
// them, against the host's nginx configuration with the project's web set-up applied, in a
// sandbox (see agent/testing/webtest).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/groups/web/nginx/nginx.h"
#include "agent/testing/webtest/webtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/runner.h"

namespace vestrion::agent::nginx {
namespace {

namespace fs = std::filesystem;

class NginxRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webtest::Unavailable({"nginx", "openssl", "curl"}); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/usr/lib/nginx/modules/ngx_http_modsecurity_module.so")) {
      GTEST_SKIP() << "the ModSecurity module for nginx is not installed (libnginx-mod-http-modsecurity)";
    }
    auto box = webtest::Sandbox::Enter();
    if (!box) GTEST_SKIP() << box.error().Message();
    sandbox_ = std::move(*box);
    auto setup = webtest::RunWebSetup();
    ASSERT_TRUE(setup) << setup.error().Message();
    auto started = webtest::StartNginx();
    ASSERT_TRUE(started) << started.error().Message();
    nginx_ = std::move(*started);
  }

  // Certificate makes a self-signed certificate and key in the scratch directory.
  std::pair<std::string, std::string> Certificate() {
    const std::string cert = sandbox_->Scratch("fullchain.pem");
    const std::string key = sandbox_->Scratch("privkey.pem");
    auto made = runner_.Run(
        ctx_, {.Argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "2", "-subj", "/CN=example.com", "-keyout", key, "-out", cert}});
    EXPECT_TRUE(made && made->Success()) << (made ? made->Combined : made.error().Message());
    return {cert, key};
  }

  // AwaitSubject asks for the TLS port's certificate until it is want or a while has passed,
  // and gives the last subject served. A reload takes effect when nginx gets to it: until then
  // the port a reload adds may still refuse connections.
  base::Result<std::string> AwaitSubject(const std::string& want) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto got = webtest::HttpsGet("example.com", "/");
      const bool late = std::chrono::steady_clock::now() > until;
      if (!got && late) return got.error();
      if (got && (got->Subject == want || late)) return got->Subject;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::unique_ptr<webtest::Sandbox> sandbox_;
  std::unique_ptr<webtest::Service> nginx_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  const base::Context ctx_;
};

TEST_F(NginxRealTest, EveryShapeOfVhostPassesTheRealTest) {
  const auto [cert, key] = Certificate();
  struct Case {
    std::string Name;
    VhostSpec Spec;
  };
  const std::vector<Case> cases = {
      {"plain, WAF, cache, aliases",
       {.Domain = "example.com",
        .Aliases = {"www.example.com", "*.shop.example.com"},
        .UID = 20001,
        .CacheEnabled = true,
        .CacheTTL = 300}},
      {"TLS, WAF, cache without lifetime",
       {.Domain = "example.org",
        .UID = 20002,
        .CertPath = cert,
        .KeyPath = key,
        .TLS = true,
        .CacheEnabled = true}},
      {"panel vhost",
       {.Domain = "panel.example.net",
        .CertPath = cert,
        .KeyPath = key,
        .TLS = true,
        .Backend = "127.0.0.1:8090",
        .WAFDisabled = true}},
      {"plain, nothing on", {.Domain = "example.net", .UID = 20003, .WAFDisabled = true}},
  };
  Manager m(runner_, {});
  for (const Case& c : cases) {
    auto r = m.Apply(ctx_, c.Spec);
    EXPECT_TRUE(r) << c.Name << ": " << r.error().Message();
  }
  for (const Case& c : cases) {
    auto r = m.Remove(ctx_, c.Spec.Domain);
    EXPECT_TRUE(r) << c.Name << ": " << r.error().Message();
    EXPECT_FALSE(fs::exists(m.VhostPath(c.Spec.Domain)));
  }
}

TEST_F(NginxRealTest, AVhostThatFailsTheTestIsRolledBack) {
  Manager m(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  ASSERT_TRUE(base::MkdirAll(sandbox_->Scratch("acme/.well-known/acme-challenge"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(sandbox_->Scratch("acme/.well-known/acme-challenge/t"), "served"));
  const VhostSpec plain{.Domain = "example.com", .UID = 20001, .WAFDisabled = true};
  ASSERT_TRUE(m.Apply(ctx_, plain));
  const std::string before = *base::ReadFile(m.VhostPath("example.com"));
  // nginx reads its configuration after the reload signal, on its own time: let it read this
  // one before the next change is written.
  const auto served = [](const std::string& r) { return r.ends_with("served"); };
  auto live = webtest::AwaitHttp(served, 80, "example.com", "/.well-known/acme-challenge/t");
  ASSERT_TRUE(live && served(*live)) << live.value_or(live ? "" : live.error().Message());

  // A certificate that is not there fails the test of the whole configuration.
  VhostSpec broken = plain;
  broken.TLS = true;
  broken.CertPath = sandbox_->Scratch("missing.pem");
  broken.KeyPath = sandbox_->Scratch("missing.key");
  auto r = m.Apply(ctx_, broken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(
      "nginx: test failed after writing example.com, rolled back: nginx -t: exit status 1 ("))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("missing.pem"), std::string::npos) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(m.VhostPath("example.com")), before);

  broken.Domain = "example.org";
  ASSERT_FALSE(m.Apply(ctx_, broken));
  EXPECT_FALSE(fs::exists(m.VhostPath("example.org")));

  // nginx still runs the previous configuration, and the next change goes through. A worker
  // of the configuration before the first change may still take a connection on a slow host.
  ASSERT_TRUE(m.TestConfig(ctx_));
  auto got = webtest::AwaitHttp(served, 80, "example.com", "/.well-known/acme-challenge/t");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->ends_with("served")) << *got << base::ReadFile("/var/log/nginx/error.log").value_or("");
  VhostSpec cached = plain;
  cached.CacheEnabled = true;
  auto next = m.Apply(ctx_, cached);
  EXPECT_TRUE(next) << next.error().Message();
}

// The rules are loaded once for the server; the vhost's switch decides whether they apply.
TEST_F(NginxRealTest, TheWAFInspectsOnlyTheVhostsThatSwitchItOn) {
  ASSERT_TRUE(base::WriteFileAtomic(
      "/etc/nginx/modsec/modsecurity.conf",
      "SecRuleEngine On\nSecRule ARGS:probe \"@streq attack\" \"id:990001,phase:1,deny,status:403\"\n"));
  Manager m(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  ASSERT_TRUE(base::MkdirAll(sandbox_->Scratch("acme/.well-known/acme-challenge"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(sandbox_->Scratch("acme/.well-known/acme-challenge/t"), "served"));
  ASSERT_TRUE(m.Apply(ctx_, {.Domain = "waf-on.test", .UID = 20001}));
  ASSERT_TRUE(m.Apply(ctx_, {.Domain = "waf-off.test", .UID = 20002, .WAFDisabled = true}));
  EXPECT_EQ(base::ReadFile(m.VhostPath("waf-on.test"))->find("modsecurity_rules_file"), std::string::npos);

  const std::string attack = "/.well-known/acme-challenge/t?probe=attack";
  const auto served = [](const std::string& r) { return r.ends_with("served"); };
  const auto refused = [](const std::string& r) { return r.starts_with("HTTP/1.1 403"); };
  auto off = webtest::AwaitHttp(served, 80, "waf-off.test", attack);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE(served(*off)) << *off;
  auto on = webtest::AwaitHttp(refused, 80, "waf-on.test", attack);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(refused(*on)) << *on;
  auto harmless = webtest::HttpGet(80, "waf-on.test", "/.well-known/acme-challenge/t?probe=fine");
  ASSERT_TRUE(harmless) << harmless.error().Message();
  EXPECT_TRUE(served(*harmless)) << *harmless;

  // Switched off, the same vhost lets the request through.
  ASSERT_TRUE(m.Apply(ctx_, {.Domain = "waf-on.test", .UID = 20001, .WAFDisabled = true}));
  auto now_off = webtest::AwaitHttp(served, 80, "waf-on.test", attack);
  ASSERT_TRUE(now_off) << now_off.error().Message();
  EXPECT_TRUE(served(*now_off)) << *now_off;
}

// A vhost of an earlier version names the rules file itself, which beside the rules loaded at
// http level fails nginx's test (duplicated rule ids); the set-up takes the line out, leaving
// what the agent writes now.
TEST_F(NginxRealTest, TheSetUpMovesTheRulesOfEarlierVhostsToHttpLevel) {
  ASSERT_TRUE(base::WriteFileAtomic(
      "/etc/nginx/modsec/modsecurity.conf",
      "SecRuleEngine On\nSecRule ARGS:probe \"@streq attack\" \"id:990001,phase:1,deny,status:403\"\n"));
  const VhostSpec spec{.Domain = "old.test", .UID = 20001};
  const std::string now = Render(spec, kAcmeRoot);
  std::string before = now;
  const std::string on = "    modsecurity on;\n";
  before.insert(before.find(on) + on.size(), "    modsecurity_rules_file /etc/nginx/modsec/main.conf;\n");
  Manager m(runner_, {});
  ASSERT_TRUE(base::WriteFileAtomic(m.VhostPath("old.test"), before));
  ASSERT_FALSE(m.TestConfig(ctx_)) << "the rules twice";

  auto setup = webtest::RunWebSetup();
  ASSERT_TRUE(setup) << setup.error().Message();
  EXPECT_EQ(*base::ReadFile(m.VhostPath("old.test")), now);
  auto tested = m.TestConfig(ctx_);
  EXPECT_TRUE(tested) << tested.error().Message();
}

// A certificate replaced under the same paths (an upload, a renewal) is what nginx serves after
// the vhost is applied again; an apply without a change reloads nothing.
TEST_F(NginxRealTest, AReplacedCertificateIsServed) {
  const std::string cert = sandbox_->Scratch("tls/fullchain.pem");
  const std::string key = sandbox_->Scratch("tls/privkey.pem");
  ASSERT_TRUE(base::MkdirAll(sandbox_->Scratch("tls"), 0700));
  ASSERT_TRUE(webtest::SelfSignedCertificate("first.example.com", cert, key));
  Manager m(runner_, {.AcmeRoot = sandbox_->Scratch("acme")});
  const VhostSpec spec{.Domain = "example.com",
                       .UID = 20001,
                       .CertPath = cert,
                       .KeyPath = key,
                       .TLS = true,
                       .Backend = "127.0.0.1:9",
                       .WAFDisabled = true};
  ASSERT_TRUE(m.Apply(ctx_, spec));

  struct Step {
    std::string Name;
    std::string Subject;  // the common name of the new certificate; empty: none
  };
  const std::vector<Step> steps = {
      {"renewed", "second.example.com"},
      {"uploaded", "third.example.com"},
  };
  std::string served = "CN=first.example.com";
  for (const Step& step : steps) {
    // The certificate in use before the change, as nginx has loaded it by now.
    auto before = AwaitSubject(served);
    ASSERT_TRUE(before) << step.Name << ": " << before.error().Message();
    EXPECT_EQ(*before, served) << step.Name;

    ASSERT_TRUE(webtest::SelfSignedCertificate(step.Subject, cert, key));
    auto applied = m.Apply(ctx_, spec);
    ASSERT_TRUE(applied) << step.Name << ": " << applied.error().Message();
    served = "CN=" + step.Subject;
    auto after = AwaitSubject(served);
    ASSERT_TRUE(after) << step.Name << ": " << after.error().Message();
    EXPECT_EQ(*after, served) << step.Name;
  }
}

}  // namespace
}  // namespace vestrion::agent::nginx
