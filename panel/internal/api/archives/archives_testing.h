// What the archive route tests share: an archive made from a manifest, a multipart body, and
// the route table with a backup key and a private staging directory.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/archive/archive.h"
#include "pkg/archive/manifest.h"

namespace vestrion::api::archives::testing {

// ArchiveOf is a native archive holding one file and the manifest.
inline std::string ArchiveOf(archive::Manifest m) {
  // Errors after the writer is made are dropped, so a test meets a failed write as a bad archive,
  // not as a failure here. If no writer can be made, the result is an empty string.
  archive::StringSink sink;
  auto w = archive::Writer::New(sink);
  if (!w) return {};
  (*w)->SetManifest(&m);
  (void)(*w)->WriteFile("files/index.html", 0644, "hello");
  (void)(*w)->Close();
  return sink.Data;
}

// The home directory follows the uid, not the user name: the defaults give user "shop" with home
// "/home/u20001". Databases, mailboxes and crons stay unset, so a test that needs them adds them
// to the result.
inline archive::Manifest SampleManifest(std::string user = "shop", uint32_t uid = 20001) {
  archive::Manifest m;
  m.CreatedAt = base::Time::FromUnix(1700000000);
  m.SourceServer.Hostname = "old.example";
  m.Account = {.Username = user, .UID = uid, .HomeDir = "/home/u" + std::to_string(uid), .Role = "user"};
  m.ComponentsIncluded = {"files"};
  return m;
}

struct FormField {
  std::string Name;
  std::string Value;
  std::string FileName;  // set: a file part
};

// Multipart writes this between the parts and Upload names it in the Content-Type header; the two
// must agree or the parser finds no parts.
inline constexpr std::string_view kBoundary = "XbOuNdArYx";

// Multipart is the body of a form with the fields in order.
inline std::string Multipart(const std::vector<FormField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    // A field {"mode", "overwrite", ""} becomes the delimiter line, a Content-Disposition line
    // with name="mode", a blank line and then "overwrite". Names go in unescaped, so a double
    // quote in one would end it early.
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + f.Name + "\"";
    if (!f.FileName.empty())
      out += "; filename=\"" + f.FileName + "\"\r\nContent-Type: application/octet-stream";
    // The blank line ends the part's headers; the last CRLF belongs to the next delimiter, not to
    // the value.
    out += "\r\n\r\n" + f.Value + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

class ArchivesTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("archives-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a directory under a reused process id.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    deps_->BackupKey = &key_;
    // Only root_ is created here; the staging directory appears once a route stages something,
    // which is why StagedFiles takes a missing one as empty.
    deps_->ArchiveStagingDir = Staging();
    deps_->HomeRoot = (root_ / "home").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    APITest::TearDown();
  }

  std::string Staging() const { return (root_ / "staging").string(); }
  std::vector<std::string> StagedFiles() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(Staging())) return out;
    // Directory order is unspecified, so a test expecting several files must not rely on it.
    for (const auto& e : std::filesystem::directory_iterator(Staging())) out.push_back(e.path().filename());
    return out;
  }

  // Send serves one request with a body of the content type through the route table.
  httpserver::ResponseRecorder Send(const std::string& method, const std::string& target,
                                    const std::string& token, std::string body, std::string content_type) {
    // The handler is built once and kept for later requests, so changes to deps_ belong before the
    // first Send.
    if (!handler_) handler_ = api::Handler(*deps_);
    httpserver::TestRequestOptions opts{.Body = std::move(body)};
    // An empty token sends no session cookie, which makes the request a signed-out one.
    if (!token.empty()) opts.Header.Set("Cookie", std::string(auth::kSessionCookieName) + "=" + token);
    opts.Header.Set("Content-Type", content_type);
    auto r = httpserver::NewTestRequest(method, target, std::move(opts));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }
  httpserver::ResponseRecorder Upload(const std::string& target, const std::string& token,
                                      const std::vector<FormField>& fields) {
    return Send("POST", target, token, Multipart(fields),
                "multipart/form-data; boundary=" + std::string(kBoundary));
  }
  httpserver::ResponseRecorder PostJSON(const std::string& target, const std::string& token,
                                        std::string body) {
    return Send("POST", target, token, std::move(body), "application/json");
  }

  backupkey::Material key_{};
  std::filesystem::path root_;
};

}  // namespace vestrion::api::archives::testing
