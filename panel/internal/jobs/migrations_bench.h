// OneMigrationItem: a panel with one queued migration item of kind K, ready for its job to run
// against a fake agent, for the migration benchmarks. The caller gives the item's source.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_migrations.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/store.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/log.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::jobs::bench {

using types::SourceKind;

// Turns a failed result into an exception carrying its message, which suits setup code that can't
// go on. The value is moved out, so move-only types such as the store's unique_ptr work too.
template <typename T>
T Must(base::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Message());
  return std::move(*r);
}

// K picks the repositories, the row types and the job kind at compile time. The constructor does
// all the setup, so a benchmark can keep it off the clock and time Run alone.
template <SourceKind K>
class OneMigrationItem {
 public:
  explicit OneMigrationItem(MigrationSourceBuilders sources) {
    // The key must be filled before Encrypt below, and the job gets the same key_ through deps_,
    // so it can open the item's password.
    key_.Key.fill(7);
    const base::Context ctx;
    const int64_t pkg = Must(repos_.Packages.CreatePackage(ctx, "basic", std::nullopt, types::Limits{}));
    const int64_t admin = Must(repos_.Accounts.CreateAccount(ctx, {.Username = "root1",
                                                                   .Role = types::kRoleAdmin,
                                                                   .PackageID = pkg,
                                                                   .PasswordHash = "$argon2id$x"}))
                              .ID;
    // CredentialEnc is a lone byte that key_ didn't seal, so the given sources must not depend on
    // opening it.
    const int64_t server = Must(repos_.Foreign.template Of<K>().CreateServer(
        ctx, store::ServerInsert<K>{.Label = "src", .Hostname = "src.example.net", .CredentialEnc = {1}}));
    const auto sealed = Must(key_.Encrypt(std::string_view("pw")));
    store::NewMigration<K> run{.ServerID = server, .InitiatedBy = admin};
    run.Items.push_back({.SourceUser = "bob",
                         .TargetUsername = "bob",
                         .TargetPasswordEnc = std::vector<uint8_t>(sealed.begin(), sealed.end()),
                         .TargetPackageID = pkg});
    item_ = Must(repos_.Foreign.template Of<K>().CreateMigration(ctx, run)).ItemIDs.at(0);
    // The deps point into this object's own members, so they must not outlive it.
    deps_ = std::make_unique<KindDeps>(KindDeps{.Agent = *client_,
                                                .Log = base::Logger(std::make_shared<base::MemorySink>()),
                                                .ImportStagingDir = dir_.Join("staging"),
                                                .Repos = &repos_,
                                                .BackupKey = &key_,
                                                .MigrationSources = std::move(sources)});
  }

  // Run runs the item's job and answers its result, or the error's text.
  std::string Run() {
    const std::string_view kind = K == SourceKind::kDA ? kKindDAMigrateAccount : kKindWHMMigrateAccount;
    const KindTable kinds = PanelKinds(*deps_);
    const store::Job job{.Kind = std::string(kind), .Payload = "{\"item_id\":" + std::to_string(item_) + "}"};
    // The kind is run directly on the caller's thread, without a queue or worker, and must be in
    // the table because the lookup isn't checked.
    auto out = kinds.Find(kind)->Run(base::Context(), job);
    // Success and failure both come back as plain text, so the caller has to search it for what a
    // good result contains.
    return out ? *out : out.error().Message();
  }

 private:
  // Declaration order matters: the directory comes before the store whose database lies in it, and
  // the agent before the client that dials it. Destruction runs in reverse, so deps_ goes first
  // and the directory last.
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_ = Must(store::Store::Open(base::Context(), dir_.Join("panel.db")));
  store::Repos repos_{*store_};
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_ =
      Must(agentclient::DialWithCallTimeout(agent_.socket_path(), std::chrono::seconds(30)));
  backupkey::Material key_;
  int64_t item_ = 0;
  std::unique_ptr<KindDeps> deps_;
};

}  // namespace vestrion::jobs::bench
