// The fixture of the migration route tests: the route table with a backup key and fake
// sources, which record what they were built for and answer as the test sets them up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "panel/internal/api/migrations/records.h"
#include "panel/internal/api/migrations/sources.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/error.h"

namespace vestrion::api::migrations::testing {

// Remote is what the fake source servers answer; an Error set makes that call fail.
struct Remote {
  DAProbe DA{.APIVersion = "1.66",
             .APITLSFingerprint = "aa11",
             .SSHWhoami = "",
             .SSHBackupScript = "",
             .SSHHostFingerprint = ""};
  WHMProbe WHM{.WHMVersion = "11.118",
               .WHMTLSFingerprint = "bb22",
               .SSHWhoami = "",
               .SSHPkgacctPath = "",
               .SSHHostFingerprint = ""};
  std::optional<std::string> ProbeError;
  base::Error ProbeFault;  // set: the probe fails with this error, its causes and all
  std::string Scope = "reseller";
  std::vector<DAUser> DAUsers{{.User = "alice"}, {.User = "bob"}};
  std::vector<WHMAccount> WHMAccounts{{.User = "carol"}};
  std::string SeenTLS = "cc33";
  std::vector<Endpoint> Built;  // every endpoint a source was built for
  int Contacts = 0;
};

class FakeDA final : public DASource {
 public:
  explicit FakeDA(Remote& r) : r_(r) {}
  base::Result<DAProbe> Probe(const base::Context&) override {
    ++r_.Contacts;
    if (r_.ProbeFault) return r_.ProbeFault;
    if (r_.ProbeError) return base::Error::New(*r_.ProbeError);
    return r_.DA;
  }
  base::Result<std::string> ProbeScope(const base::Context&) override { return r_.Scope; }
  base::Result<std::vector<DAUser>> ListAccounts(const base::Context&) override {
    ++r_.Contacts;
    return r_.DAUsers;
  }
  base::Result<std::vector<DAPackage>> ListPackages(const base::Context&) override {
    ++r_.Contacts;
    return std::vector<DAPackage>{};
  }
  std::string SeenTLSFingerprint() const override { return r_.SeenTLS; }

 private:
  Remote& r_;
};

class FakeWHM final : public WHMSource {
 public:
  explicit FakeWHM(Remote& r) : r_(r) {}
  base::Result<WHMProbe> Probe(const base::Context&) override {
    ++r_.Contacts;
    if (r_.ProbeFault) return r_.ProbeFault;
    if (r_.ProbeError) return base::Error::New(*r_.ProbeError);
    return r_.WHM;
  }
  base::Result<std::vector<WHMAccount>> ListAccounts(const base::Context&) override {
    ++r_.Contacts;
    return r_.WHMAccounts;
  }
  base::Result<std::vector<WHMPackage>> ListPackages(const base::Context&) override {
    ++r_.Contacts;
    return std::vector<WHMPackage>{};
  }
  std::string SeenTLSFingerprint() const override { return r_.SeenTLS; }

 private:
  Remote& r_;
};

class FakeSources final : public Sources {
 public:
  explicit FakeSources(Remote& r) : r_(r) {}
  std::unique_ptr<DASource> DA(const Endpoint& e) const override {
    r_.Built.push_back(e);
    return std::make_unique<FakeDA>(r_);
  }
  std::unique_ptr<WHMSource> WHM(const Endpoint& e) const override {
    r_.Built.push_back(e);
    return std::make_unique<FakeWHM>(r_);
  }

 private:
  Remote& r_;
};

class MigrationsTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    key_.Key.fill(7);
    deps_->BackupKey = &key_;
    deps_->MigrationSources = &sources_;
  }

  // Body of a registration of host at hostname with the kind's credential key.
  static std::string DABody(const std::string& host, const std::string& extra = "") {
    return R"({"hostname":")" + host + R"(","da_login_key":"sekrit-login")" + extra + "}";
  }
  static std::string WHMBody(const std::string& host, const std::string& extra = "") {
    return R"({"hostname":")" + host + R"(","whm_token":"sekrit-token")" + extra + "}";
  }

  backupkey::Material key_{};
  Remote remote_;
  FakeSources sources_{remote_};
};

}  // namespace vestrion::api::migrations::testing
