// Test helpers of vestrionctl's commands: run a command in process and seed a panel database.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel/cmd/vestrionctl/ctl.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store.h"

namespace vestrion::vestrionctl::ctltest {

struct Outcome {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Run runs one command line with the given runner and host paths.
inline Outcome Run(const std::vector<std::string>& args, base::Runner* runner = nullptr,
                   HostPaths paths = {}) {
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  IO io{.In = in,
        .Out = out,
        .Err = err,
        .Getenv = [](const char*) { return std::string(); },
        .Runner = runner,
        .Paths = std::move(paths)};
  const int status = Main(args, io);
  return Outcome{status, out.str(), err.str()};
}

inline types::Limits QuotaLimits(int64_t bytes = 1 << 30, int64_t inodes = 10000) {
  types::Limits l;
  l.DiskQuotaBytes = bytes;
  l.InodeQuota = inodes;
  l.FPMWarmWorkers = 2;
  return l;
}

// Seeded is a panel database with one package, made at path.
class Seeded {
 public:
  explicit Seeded(const std::string& path, const types::Limits& limits = QuotaLimits())
      : store_(store::Store::Open(ctx_, path).value()) {
    package_ = store::PackageRepo(store_->DB()).CreatePackage(ctx_, "basic", std::nullopt, limits).value();
  }
  // Account adds an active account and answers it.
  types::Account Account(const std::string& username, const types::Role& role = types::kRoleUser) {
    store::AccountRepo accounts(store_->DB());
    auto made = accounts
                    .CreateAccount(
                        ctx_,
                        store::NewAccount{
                            .Username = username, .Role = role, .PackageID = package_, .PasswordHash = "x"})
                    .value();
    (void)accounts.SetAccountState(ctx_, made.ID, types::kAccountStateActive).value();
    return accounts.GetAccount(ctx_, made.ID).value();
  }
  store::Store& store() { return *store_; }
  const base::Context& ctx() const { return ctx_; }
  int64_t package() const { return package_; }

 private:
  const base::Context ctx_;
  std::unique_ptr<store::Store> store_;
  int64_t package_ = 0;
};

}  // namespace vestrion::vestrionctl::ctltest
