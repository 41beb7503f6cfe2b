// The URL fetcher: which addresses it refuses, and how it follows a server's answers, against
// a test server that public-looking names resolve to through an injected resolver and dialer.
#include "panel/internal/api/archives/urlfetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "panel/internal/http/server/loopback.h"
#include "pkg/base/fileutil.h"

namespace vestrion::api::archives {
namespace {

namespace fs = std::filesystem;

TEST(IsUnsafeIP, Table) {
  struct Case {
    std::string addr;
    bool unsafe;
  };
  const std::vector<Case> cases = {
      // The classes the fetcher always refused.
      {"0.0.0.0", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"::", true},
      {"::1", true},
      {"fc00::1", true},
      {"fd12::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      // Ranges that lead inside as well.
      {"0.1.2.3", true},
      {"100.64.0.1", true},
      {"100.127.255.254", true},
      {"192.0.0.8", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"fec0::1", true},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true},
      {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true},
      {"2002:0808:0808::1", false},
      {"::10.0.0.1", true},
      {"::8.8.8.8", false},
      // Public addresses, and the edges of the ranges.
      {"8.8.8.8", false},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"198.20.0.1", false},
      {"203.0.113.10", false},
      {"2001:4860:4860::8888", false},
      {"[::1]", true},
      {"not an ip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnsafeIP(c.addr), c.unsafe) << c.addr;
}

// The far side: a few scripted answers by path, and what the requests carried.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("fetch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ASSERT_TRUE(
        server_.Start([this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); }));
    const std::string addr = server_.Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    opts_.StagingDir = (dir_ / "staging").string();
    opts_.Resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
      static const std::map<std::string, std::vector<std::string>> names = {
          {"archive.test", {"203.0.113.10"}},
          {"sub.archive.test", {"203.0.113.11"}},
          {"other.test", {"203.0.113.12"}},
          {"private.test", {"10.0.0.5"}},
          {"mixed.test", {"203.0.113.13", "192.168.1.1"}},
      };
      if (const auto it = names.find(host); it != names.end()) return it->second;
      for (const char* literal : {"127.0.0.1", "::1", "169.254.169.254", "10.1.2.3"}) {
        if (host == literal) return std::vector<std::string>{host};
      }
      return base::New("no such host");
    };
    opts_.Dial = [this](const std::string& /*addr*/, int /*port*/) {
      return std::pair{std::string("127.0.0.1"), port_};
    };
  }
  void TearDown() override {
    server_.Stop();
    fs::remove_all(dir_);
  }

  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
    {
      const std::lock_guard lock(mu_);
      seen_.push_back({r.Host(), r.Header().Get("Authorization"), r.Header().Get("User-Agent")});
    }
    const std::string p = r.Path();
    const auto redirect = [&](const std::string& to) {
      w.Header().Set("Location", to);
      w.WriteHeader(302);
    };
    if (p.starts_with("/hop/")) {
      const int n = std::stoi(p.substr(5));
      return n == 0 ? (void)w.Write("archive") : redirect("/hop/" + std::to_string(n - 1));
    }
    if (p == "/to-private") return redirect("http://private.test/x");
    if (p == "/to-ftp") return redirect("ftp://archive.test/x");
    if (p == "/to-other") return redirect("http://other.test:" + std::to_string(port_) + "/file.vra");
    if (p == "/to-sub") return redirect("http://sub.archive.test:" + std::to_string(port_) + "/file.vra");
    if (p == "/empty") return w.WriteHeader(200);
    if (p == "/missing") return w.WriteHeader(404);
    if (p == "/declared") {
      w.Header().Set("Content-Length", "101");
      (void)w.Write(std::string(101, 'd'));
      return;
    }
    if (p == "/streamed") {
      (void)w.Write(std::string(60, 's'));
      (void)w.Flush();
      (void)w.Write(std::string(60, 's'));
      return;
    }
    if (p == "/gzip") {
      w.Header().Set("Content-Encoding", "gzip");
      (void)w.Write(
          std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c"
                      "\x50\x28\xcf\x2f\xca\x49\x01\x00\x6b\x7d\xe8\xb7\x10\x00\x00\x00",
                      36));
      return;
    }
    (void)w.Write("archive bytes");
  }

  std::string URL(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  base::Result<Fetched> Fetch(const std::string& url, std::string user = "", std::string pass = "") {
    return StageArchiveFromURL(base::Context::Background(), url, user, pass, opts_);
  }
  size_t Staged() const {
    if (!fs::exists(opts_.StagingDir)) return 0;
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(opts_.StagingDir), fs::directory_iterator()));
  }

  struct Seen {
    std::string Host;
    std::string Authorization;
    std::string UserAgent;
  };
  fs::path dir_;
  httpserver::LoopbackServer server_;
  int port_ = 0;
  FetchOptions opts_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(FetchTest, StagesTheBodyUnderItsName) {
  auto got = Fetch(URL("archive.test", "/dir/site.vra"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Bytes, 13);
  EXPECT_EQ(base::ReadFile(got->File.Path()).value_or(""), "archive bytes");
  const std::string name = fs::path(got->File.Path()).filename();
  EXPECT_TRUE(name.starts_with("import-url-") && name.ends_with("-site.vra")) << name;
  EXPECT_EQ(fs::status(got->File.Path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen_.back().UserAgent, "Vestrion-Importer/1.0");
  // The same URL again in the same second gets a name of its own.
  auto again = Fetch(URL("archive.test", "/dir/site.vra"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->File.Path(), got->File.Path());
  // No last path element: the default name; a scheme in capitals is a scheme.
  auto bare = Fetch("HTTP://archive.test:" + std::to_string(port_) + "/");
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_TRUE(bare->File.Path().ends_with("-fetched.tar.gz")) << bare->File.Path();
}

TEST_F(FetchTest, Refusals) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "url is required"},
      {"ftp://archive.test/x", R"(only http/https urls supported, got "ftp")"},
      {"http://127.0.0.1/x", "refusing to connect to private/link-local 127.0.0.1 (127.0.0.1)"},
      {"http://[::1]/x", "refusing to connect to private/link-local ::1 (::1)"},
      {"http://169.254.169.254/latest", "refusing to connect to private/link-local 169.254.169.254"},
      {"http://10.1.2.3/x", "refusing to connect"},
      {"http://mixed.test/x", "refusing to connect to private/link-local mixed.test (192.168.1.1)"},
      {"http://nowhere.test/x", "resolve nowhere.test: no such host"},
      {URL("archive.test", "/to-private"),
       "refusing to connect to private/link-local private.test (10.0.0.5)"},
      {URL("archive.test", "/to-ftp"), R"(redirect to non-http scheme "ftp" rejected)"},
      {URL("archive.test", "/hop/5"), "too many redirects"},
      {URL("archive.test", "/missing"), "server returned 404 Not Found"},
      {URL("archive.test", "/empty"), "server returned an empty body"},
  };
  for (const auto& c : cases) {
    auto got = Fetch(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
        << c.url << ": " << got.error().Message();
  }
  EXPECT_EQ(Staged(), 0U);
  // Four redirects are followed.
  EXPECT_TRUE(Fetch(URL("archive.test", "/hop/4")));
}

TEST_F(FetchTest, Caps) {
  opts_.Cap = 100;
  auto declared = Fetch(URL("archive.test", "/declared"));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Message(), "archive content-length 101 exceeds 100-byte cap");
  auto streamed = Fetch(URL("archive.test", "/streamed"));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().Message(), "archive exceeded 100-byte cap during stream");
  EXPECT_EQ(Staged(), 0U);
  opts_.Cap = 101;
  EXPECT_TRUE(Fetch(URL("archive.test", "/declared")));
}

TEST_F(FetchTest, GzipBodyIsStoredDecoded) {
  auto got = Fetch(URL("archive.test", "/gzip"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::ReadFile(got->File.Path()).value_or(""), "hello gzip world");
}

TEST_F(FetchTest, CredentialsStayWithTheFirstHost) {
  ASSERT_TRUE(Fetch(URL("archive.test", "/to-other"), "me", "pw"));
  ASSERT_EQ(seen_.size(), 2U);
  EXPECT_EQ(seen_[0].Authorization, "Basic bWU6cHc=");
  EXPECT_EQ(seen_[1].Authorization, "");
  ASSERT_TRUE(Fetch(URL("archive.test", "/to-sub"), "me", "pw"));
  EXPECT_EQ(seen_.back().Authorization, "Basic bWU6cHc=");
}

TEST(RedactedURL, DropsThePassword) {
  EXPECT_EQ(RedactedURL("https://me:secret@example.com/a.vra"), "https://me@example.com/a.vra");
  EXPECT_EQ(RedactedURL("https://example.com/a.vra"), "https://example.com/a.vra");
}

}  // namespace
}  // namespace vestrion::api::archives
