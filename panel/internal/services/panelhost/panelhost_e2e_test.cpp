// End to end, as root: the panel's own host name served over HTTPS. The manager has the
// agent's web group write the panel's vhost into real nginx in the web test sandbox, gets a
// certificate from a real pebble CA, which checks the HTTP-01 challenge through that nginx,
// and the panel's web UI then answers https://<host>/ through nginx with that certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "agent/groups/web/servers.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/webtest/webtest.h"
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/api.h"
#include "panel/internal/api/ui/routes.h"
#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/http/server/server.h"
#include "panel/internal/services/panelhost/panelhost.h"
#include "panel/internal/services/ssl/issuer.h"
#include "panel/internal/testing/acmetest/pebble.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/tenantsocket.h"
#include "web/assets.h"

namespace vestrion::panelhost {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "panel.e2e.test";

bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The front key the panel of these tests was started with.
const std::string kFrontKey = "e2e-front-key-0123456789abcdefghijklmnopqrstuv";

// Curl fetches url from nginx on loopback, trusting ca (when given), and gives what curl
// prints with -i, or "ERR" and why. extra goes before the URL (headers, a source address).
std::string Curl(const std::string& url, const std::string& ca = "",
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl",
                                   "-sS",
                                   "-i",
                                   "--max-time",
                                   "20",
                                   "--resolve",
                                   std::string(kHost) + ":443:127.0.0.1",
                                   "--resolve",
                                   std::string(kHost) + ":80:127.0.0.1"};
  if (!ca.empty()) {
    argv.push_back("--cacert");
    argv.push_back(ca);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  base::ExecRunner runner({"LC_ALL=C"});
  auto run = runner.Run(base::Context(), {.Argv = std::move(argv)});
  if (!run) return "ERR " + run.error().Message();
  if (base::Error err = run->ExitErr()) return "ERR " + run->Combined;
  return run->StdoutData;
}

// Children lists the processes whose parent is pid: an nginx master's workers.
std::set<pid_t> Children(pid_t pid) {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::ReadFile(entry.path() / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the command may hold spaces, never a closing parenthesis
    // followed by a space and the state.
    const size_t close = stat->rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == pid) children.insert(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// ReloadedPresenter answers challenges from the web root, and returns once nginx serves the
// answer with none of the workers it had before the test's changes: the agent's reload of
// nginx takes the new vhost up after the agent has answered, an old worker still answers
// with the old vhosts until the new ones are up, and the CA checks at once.
class ReloadedPresenter final : public ssl::Presenter {
 public:
  ReloadedPresenter(std::string web_root, pid_t nginx)
      : files_(std::move(web_root)), nginx_(nginx), old_workers_(Children(nginx)) {}
  base::Result<void> Present(std::string_view domain, std::string_view token,
                             std::string_view key_auth) override {
    if (auto presented = files_.Present(domain, token, key_auth); !presented) return presented;
    const std::string url = base::Format("http://%s/.well-known/acme-challenge/%s", domain, token);
    if (!Eventually([&] { return Curl(url).ends_with(key_auth); })) {
      return base::Errorf("nginx does not serve %s", url);
    }
    const bool reloaded = Eventually([&] {
      const std::set<pid_t> now = Children(nginx_);
      return std::ranges::none_of(now, [&](pid_t p) { return old_workers_.contains(p); });
    });
    if (!reloaded) return base::Errorf("nginx's workers from before the reload still run");
    return {};
  }
  base::Result<void> CleanUp(std::string_view domain, std::string_view token,
                             std::string_view key_auth) override {
    return files_.CleanUp(domain, token, key_auth);
  }

 private:
  ssl::FilePresenter files_;
  pid_t nginx_;
  std::set<pid_t> old_workers_;
};

class PanelHostE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    if (auto why = agent::webtest::Unavailable({"nginx", "curl", "openssl", acmetest::kPebbleBin});
        !why.empty()) {
      skip_ = why;
      return;
    }
    auto box = agent::webtest::Sandbox::Enter();
    if (!box) {
      skip_ = box.error().Message();
      return;
    }
    sandbox_ = std::move(*box);
    broken_ = Start();
  }

  static void TearDownTestSuite() {
    pebble_.reset();
    nginx_.reset();
    sandbox_.reset();
  }

  // Start brings up nginx with the project's web set-up, the host name on loopback for the
  // CA's check, and the CA; it gives what failed, or empty.
  static std::string Start() {
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): no other threads yet
    const std::string standins = std::string(VESTRION_SOURCE_DIR) + "/dev/standins:";
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other threads yet
    ::setenv("PATH", (standins + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
    if (auto mapped = sandbox_->MapToLoopback({kHost}); !mapped) return mapped.error().Message();
    if (auto setup = agent::webtest::RunWebSetup(); !setup) return setup.error().Message();
    auto nginx = agent::webtest::StartNginx();
    if (!nginx) return nginx.error().Message();
    nginx_ = std::move(*nginx);
    auto pebble = acmetest::Pebble::Start({.HTTPPort = 80});
    if (!pebble) return pebble.error().Message();
    pebble_ = std::move(*pebble);
    return {};
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(broken_.empty()) << broken_;

    // The agent's web group, its challenge directory where the issuer's presenter writes.
    acme_root_ = sandbox_->Scratch("acme");
    ASSERT_TRUE(base::MkdirAll(acme_root_, 0755));
    web_ = std::make_unique<agent::web::Stack>(runner_, systemctl_lock_, base::Logger::Discard(),
                                               agent::web::HostPaths{.Nginx = {.AcmeRoot = acme_root_}});
    web_->Register(dispatcher_);
    std::tie(agent_stop_, agent_cancel_) = base::WithCancel(base::Context::Background());
    const std::string socket = dir_.Join("agent.sock");
    agent_thread_ = std::jthread([this, socket] {
      (void)agent::Serve(agent_stop_, dispatcher_, agent::ServerConfig{.SocketPath = socket});
    });
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket); }));
    auto client = agentclient::Dial(socket, {.CallTimeout = std::chrono::minutes(2), .Connections = 1});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);

    // The panel: its web UI on a loopback port of its own.
    auto ui = api::ui::LoadFS(web::WebAssets());
    ASSERT_TRUE(ui) << ui.error().Message();
    index_ = std::string(ui->Read("index.html").value_or(""));
    ASSERT_FALSE(index_.empty());
    // "/whoami" answers the client address the panel takes the caller for.
    httpserver::Handler pages = api::ProbesAndUI(*ui, nullptr);
    panel_ = std::make_unique<httpserver::Server>(
        httpserver::ServerOptions{.Addr = "127.0.0.1:0"},
        middleware::ClientAddresses({.FrontKey = kFrontKey},
                                    [pages](httpserver::ResponseWriter& w, httpserver::Request& r) {
                                      if (r.Path() != "/whoami") return pages(w, r);
                                      w.WriteHeader(200);
                                      (void)w.Write("client=" + middleware::ClientIP(r));
                                    }),
        base::Logger::Discard());
    ASSERT_TRUE(panel_->Listen());
    panel_thread_ = std::jthread([this] { (void)panel_->Serve(); });
  }

  void TearDown() override {
    if (panel_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)panel_->Shutdown(ctx);
    }
    if (panel_thread_.joinable()) panel_thread_.join();
    agent_cancel_();
    if (agent_thread_.joinable()) agent_thread_.join();
  }

  static inline std::unique_ptr<agent::webtest::Sandbox> sandbox_;
  static inline std::unique_ptr<agent::webtest::Service> nginx_;
  static inline std::unique_ptr<acmetest::Pebble> pebble_;
  static inline std::string skip_;
  static inline std::string broken_;

  testutil::TempDir dir_;
  std::string acme_root_;
  base::ExecRunner runner_{{"LC_ALL=C"}};
  std::mutex systemctl_lock_;
  std::unique_ptr<agent::web::Stack> web_;
  agent::Dispatcher dispatcher_{std::nullopt};
  base::Context agent_stop_;
  base::CancelFunc agent_cancel_;
  std::jthread agent_thread_;
  std::unique_ptr<agentclient::Client> client_;
  std::string index_;
  std::unique_ptr<httpserver::Server> panel_;
  std::jthread panel_thread_;
};

TEST_F(PanelHostE2ETest, ThePanelAnswersOverHTTPSUnderItsHostName) {
  auto issuer = ssl::NewIssuer({.Email = "hostmaster@e2e.test",
                                .DirectoryURL = pebble_->DirectoryURL(),
                                .StoragePath = dir_.Join("account-autohost"),
                                .CABundle = pebble_->CABundle()},
                               std::make_shared<ReloadedPresenter>(acme_root_, nginx_->pid()));
  ASSERT_TRUE(issuer) << issuer.error().Message();
  Manager manager({.Hostname = kHost,
                   .CertDir = dir_.Join("autohost"),
                   .BackendAddr = panel_->Addr(),
                   .FrontKey = kFrontKey},
                  **issuer, *client_, base::Logger::Discard());
  const auto began = Clock::now();
  auto pass = manager.Pass(base::Context::Background());
  ASSERT_TRUE(pass) << pass.error().Message() << "\n" << pebble_->Log();
  const auto issued = Clock::now();
  std::cerr << "first pass (plain vhost, HTTP-01 order, HTTPS vhost): "
            << std::chrono::duration_cast<std::chrono::milliseconds>(issued - began).count() << " ms\n";

  auto root = pebble_->IssuingRoot();
  ASSERT_TRUE(root) << root.error().Message();
  const std::string ca = dir_.Join("pebble-root.pem");
  ASSERT_TRUE(base::WriteFileAtomic(ca, *root));
  const std::string url = std::string("https://") + kHost + "/";
  std::string got;
  // nginx takes up the new vhost with its reload, after the agent has answered.
  EXPECT_TRUE(Eventually([&] {
    got = Curl(url, ca);
    return got.starts_with("HTTP/2 200");
  })) << got;
  EXPECT_TRUE(got.ends_with(index_)) << "the panel's own page, through nginx";

  // Plain HTTP is sent on to HTTPS; a second pass keeps the certificate and the vhost. Port 443
  // is new to this reload, so it can answer while an old worker still takes port 80's
  // connections with the plain vhost.
  EXPECT_TRUE(Eventually([&] {
    got = Curl(std::string("http://") + kHost + "/");
    return got.find("Location: https://" + std::string(kHost) + "/") != std::string::npos;
  })) << got;
  const auto end = CertEnd(manager.CertPath(), manager.KeyPath());
  ASSERT_TRUE(end) << end.error().Message();
  ASSERT_TRUE(manager.Pass(base::Context::Background()));
  EXPECT_EQ(CertEnd(manager.CertPath(), manager.KeyPath()).value_or(base::Time()), *end);
  EXPECT_TRUE(Curl(url, ca).starts_with("HTTP/2 200"));

  // The client address: nginx's X-Real-IP counts, with the key it sends; a local process
  // reaching the panel's port (as a hosting account's PHP can) names nobody, key guessed or
  // not; and what a browser sends in those headers through nginx is replaced there.
  const std::string forged_ip = "X-Real-IP: 203.0.113.9";
  const std::string forged_key = "X-Vestrion-Front: " + std::string(43, 'x');
  const std::string direct = "http://" + panel_->Addr() + "/whoami";
  const std::string fronted = std::string("https://") + kHost + "/whoami";
  struct Case {
    std::string Name;
    std::string URL;
    std::vector<std::string> Extra;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"browser through the front", fronted, {"--interface", "127.0.0.2"}, "client=127.0.0.2"},
      {"browser forging through the front",
       fronted,
       {"--interface", "127.0.0.2", "-H", forged_ip, "-H", forged_key},
       "client=127.0.0.2"},
      {"local process forging the address",
       direct,
       {"--interface", "127.0.0.3", "-H", forged_ip},
       "client=127.0.0.3"},
      {"local process guessing the key",
       direct,
       {"--interface", "127.0.0.3", "-H", forged_ip, "-H", forged_key},
       "client=127.0.0.3"},
      {"local process without headers", direct, {"--interface", "127.0.0.3"}, "client=127.0.0.3"},
  };
  for (const Case& c : cases) {
    const std::string answer = Curl(c.URL, ca, c.Extra);
    EXPECT_TRUE(answer.ends_with(c.Want)) << c.Name << ":\n" << answer;
  }
}

// The panel's vhost sends every browser's login and the front key to the panel's listen
// address. By default that is a port below 1024, which no account's process can take while
// the panel restarts; one holding the former default, 127.0.0.1:8090, gets none of it: the
// vhost written for the default reaches the panel alone.
TEST_F(PanelHostE2ETest, TheVhostForTheDefaultAddressReachesOnlyThePanel) {
  constexpr uint32_t kTenant = 28903;
  auto former = testutil::TenantSocket::Bind(kTenant, "127.0.0.1:8090");
  ASSERT_TRUE(former) << former.error().Message();
  auto taken = testutil::TenantSocket::Bind(kTenant, std::string(kDefaultBackendAddr));
  ASSERT_FALSE(taken) << "an account took the panel's address";
  EXPECT_EQ(base::ErrnoOf(taken.error()), EACCES) << taken.error().Message();

  auto ui = api::ui::LoadFS(web::WebAssets());
  ASSERT_TRUE(ui) << ui.error().Message();
  httpserver::Server panel(
      httpserver::ServerOptions{.Addr = std::string(kDefaultBackendAddr)},
      middleware::ClientAddresses({.FrontKey = kFrontKey}, api::ProbesAndUI(*ui, nullptr)),
      base::Logger::Discard());
  ASSERT_TRUE(panel.Listen());
  std::jthread serving([&] { (void)panel.Serve(); });
  const auto stop = [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)panel.Shutdown(ctx);
  };

  auto issuer = ssl::NewIssuer({.Email = "hostmaster@e2e.test",
                                .DirectoryURL = pebble_->DirectoryURL(),
                                .StoragePath = dir_.Join("account-autohost"),
                                .CABundle = pebble_->CABundle()},
                               std::make_shared<ReloadedPresenter>(acme_root_, nginx_->pid()));
  ASSERT_TRUE(issuer) << issuer.error().Message();
  Manager manager({.Hostname = kHost, .CertDir = dir_.Join("autohost"), .FrontKey = kFrontKey}, **issuer,
                  *client_, base::Logger::Discard());
  auto pass = manager.Pass(base::Context::Background());
  ASSERT_TRUE(pass) << pass.error().Message() << "\n" << pebble_->Log();
  auto root = pebble_->IssuingRoot();
  ASSERT_TRUE(root) << root.error().Message();
  const std::string ca = dir_.Join("pebble-root.pem");
  ASSERT_TRUE(base::WriteFileAtomic(ca, *root));
  std::string got;
  EXPECT_TRUE(Eventually([&] {
    got = Curl(std::string("https://") + kHost + "/healthz", ca);
    return got.starts_with("HTTP/2 200");
  })) << got;
  stop();
  EXPECT_EQ(former->Received(), "");
}

}  // namespace
}  // namespace vestrion::panelhost
