// The migration kinds over a real store and the fake agent, with sources that stream fixture
// backups: item states and counters, collisions, staging files, progress and the results.
#include "panel/internal/jobs/kinds_migrations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/jobs/kinds_accounts.h"
#include "panel/internal/jobs/kinds_archives.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/foreign.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/sqlite.h"
#include "pkg/base/json_codec.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::jobs {
namespace {

namespace fb = foreignbackup;
using types::SourceKind;

// StringSource streams bytes in pieces of at most Piece, and may end in an error.
class StringSource final : public archive::ByteSource {
 public:
  // closes may be null, in which case closing leaves no trace; otherwise the counter belongs to
  // the caller and must outlive the source.
  StringSource(std::string bytes, size_t piece, std::atomic<int>* closes)
      : bytes_(std::move(bytes)), piece_(piece), closes_(closes) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The smallest of the caller's room, the piece size and the bytes left decides how much is
    // handed over. With a piece of 32 KiB and a buffer of 64 KiB a read gives 32768 bytes, then
    // whatever remains at the tail. Once at_ reaches the end the minimum is 0, which readers take
    // as the end of the stream.
    const size_t n = std::min({buf.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  base::Result<void> Close() override {
    // Calls are counted rather than remembered as a flag, so a test can tell one stream closed
    // from two.
    if (closes_ != nullptr) ++*closes_;
    return {};
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  std::atomic<int>* closes_;
};

// FakeSource answers the backups of its users; a user it does not know fails the stream.
class FakeSource final : public MigrationSource {
 public:
  FakeSource(std::map<std::string, std::string> backups, std::atomic<int>* closes)
      : backups_(std::move(backups)), closes_(closes) {}
  // Each call hands out a new source with its own copy of the bytes, starting at offset 0, so one
  // stream's position does not affect another's. The unknown user is the way a test makes
  // streaming fail: the text "no backup of nobody" ends up in the item's log.
  base::Result<std::unique_ptr<archive::ByteSource>> StreamArchive(const base::Context& /*ctx*/,
                                                                   std::string_view user) override {
    auto it = backups_.find(std::string(user));
    if (it == backups_.end()) return base::Errorf("no backup of %s", user);
    return std::make_unique<StringSource>(it->second, 32 << 10, closes_);
  }
  // Fixed values stand for what the server showed on contact. The pin test expects exactly these
  // in a server row that had none.
  Fingerprints Captured() const override { return {.TLS = "ab12", .SSHHost = "SHA256:seen"}; }

 private:
  std::map<std::string, std::string> backups_;
  std::atomic<int>* closes_;
};

// The user name also forms the domain, so "web.shop" gives web.shop.example in both user.conf and
// the path of the page. The two must agree for the backup to describe one consistent site.
std::string DABackup(const std::string& user) {
  return fb::Build({fb::File("backup/user.conf", "username=" + user + "\ndomain=" + user + ".example\n"),
                    fb::File("domains/" + user + ".example/public_html/index.html", "<p>hi</p>")},
                   fb::Compression::kGzip)
      .value();
}

// The cPanel layout puts its files under a prefix made from the user name, and the account's facts
// sit in cp/<user> instead of backup/user.conf. Swapping this with DABackup would give a converter
// the wrong layout.
std::string WHMBackup(const std::string& user) {
  return fb::Build(fb::Cpanel(fb::CpmovePrefix(user),
                              {fb::File("cp/" + user, "USER=" + user + "\nDOMAIN=" + user + ".example\n"),
                               fb::File("homedir/public_html/index.html", "<p>hi</p>")}),
                   fb::Compression::kGzip)
      .value();
}

// One run of a job, split by who reports the trouble. A failed item still completes its job, so
// Error is empty and Result carries "status":"failed" with the text in "err". An empty Error
// therefore does not mean that the item succeeded.
struct Outcome {
  std::string Error;  // the job's own failure
  boost::json::object Result;
};

class MigrationKindsTest : public testing::JobsTest {
 protected:
  // The base set-up comes first because it provides store_, on which all_ is built. foreign_ and
  // hierarchy_ point into all_ and are valid as long as it is.
  void SetUp() override {
    JobsTest::SetUp();
    all_ = std::make_unique<store::Repos>(*store_);
    foreign_ = &all_->Foreign;
    hierarchy_ = &all_->Hierarchy;
    // The key must be filled before MakeRun seals a password with it. Tests that want decryption
    // to fail change it afterwards.
    key_.Key.fill(7);
    admin_ = Must(Accounts().CreateAccount(ctx_, store::NewAccount{.Username = "root1",
                                                                   .Role = types::kRoleAdmin,
                                                                   .PackageID = MakePackage(),
                                                                   .PasswordHash = "$argon2id$x"}))
                 .ID;
    // The keys are source users, not target names. carol holds a cPanel backup and the other two
    // hold DirectAdmin ones, so an item's kind must match its user.
    backups_ = {{"web.shop", DABackup("web.shop")}, {"bob", DABackup("bob")}, {"carol", WHMBackup("carol")}};
  }

  // The unwrap fails the test without ending it, and hands back an empty T so the caller can go
  // on. T must therefore be default constructible, and values read after a failure, such as an ID
  // of 0, mean nothing.
  template <typename T>
  T Must(base::Result<T> r) {
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : T{};
  }

  // The result holds pointers and a reference into the fixture, so it must not outlive the test.
  // Passing false leaves BackupKey null, which is how a panel without a configured key is played.
  KindDeps Deps(bool with_key = true) {
    // Both builders ignore the server row and the key. They capture the fixture and read its
    // fields when a job calls them, so a test may change backups_ or build_error_ up to the moment
    // the job runs.
    MigrationSourceBuilders sources{
        .DA = [this](const store::DAServerRow&,
                     const backupkey::Material&) -> base::Result<std::unique_ptr<MigrationSource>> {
          if (!build_error_.empty()) return base::New(build_error_);
          // The map is copied into the source, so a change to backups_ after this point affects
          // later sources and leaves this one as it was.
          return std::make_unique<FakeSource>(backups_, &closes_);
        },
        .WHM = [this](const store::WHMServerRow&,
                      const backupkey::Material&) -> base::Result<std::unique_ptr<MigrationSource>> {
          return std::make_unique<FakeSource>(backups_, &closes_);
        }};
    return {.Agent = *client_,
            .Log = Logger(),
            .Accounts = &Accounts(),
            .Domains = &Domains(),
            .DNS = &DNS(),
            .ImportStagingDir = StagingDir(),
            .Repos = all_.get(),
            .BackupKey = with_key ? &key_ : nullptr,
            .MigrationSources = std::move(sources),
            .WakeWorkers = [this] { ++wakes_; }};
  }

  // SourceUser picks the backup and goes into the staging file's name; Target is the account name
  // asked for on this panel. Keeping them different lets a test see which of the two was used.
  struct ItemWanted {
    std::string SourceUser;
    std::string Target;
  };

  // MakeRun stores a run of kind K with one item per entry of items and answers the run's and
  // items' ids.
  template <SourceKind K>
  store::CreatedMigration MakeRun(const std::string& policy, const std::vector<ItemWanted>& items,
                                  std::optional<int64_t> owner = std::nullopt) {
    // The counter gives each run a server of its own, src1.example.net, then src2.example.net, so
    // pins learned in one run do not show up in the next. The credential bytes are arbitrary,
    // since the fake builders do not open them.
    store::ServerInsert<K> server{.Label = "src",
                                  .Hostname = base::Format("src%d.example.net", ++servers_),
                                  .CredentialEnc = {1, 2, 3}};
    const int64_t server_id = Must(foreign_->Of<K>().CreateServer(ctx_, server));
    // Without an owner the run is started by admin_ and OwnerAccountID stays empty, which leads to
    // an account with no parent. With an owner, that account is both the initiator and the later
    // parent.
    store::NewMigration<K> run{.ServerID = server_id,
                               .CollisionPolicy = types::CollisionPolicy(policy),
                               .InitiatedBy = owner.value_or(admin_),
                               .OwnerAccountID = owner};
    for (const auto& spec : items) {
      // The password is sealed with key_ as it is now. Changing key_ between this call and the job
      // is what makes the item fail with "decrypt target password: ".
      const auto sealed = Must(key_.Encrypt(std::string_view("initial-pw")));
      run.Items.push_back({.SourceUser = spec.SourceUser,
                           .TargetUsername = spec.Target,
                           .TargetEmail = spec.Target + "@example.net",
                           .TargetPasswordEnc = std::vector<uint8_t>(sealed.begin(), sealed.end()),
                           .TargetPackageID = MakePackage()});
    }
    // Callers rely on ItemIDs following the order of items: ItemIDs[1] is the second entry they
    // passed.
    return Must(foreign_->Of<K>().CreateMigration(ctx_, run));
  }

  // The body is run directly, without a worker and without a job row of its own. The table is
  // rebuilt on each call so that with_key takes effect, and it stays alive for the whole call
  // because k points into it.
  Outcome RunJob(std::string_view kind, const std::string& payload, bool with_key = true) {
    const KindDeps deps = Deps(with_key);
    const KindTable table = PanelKinds(deps);
    const Kind* k = table.Find(kind);
    EXPECT_NE(k, nullptr);
    store::Job job{.Kind = std::string(kind), .Payload = payload};
    auto out = k->Run(ctx_, job);
    if (!out) return {.Error = out.error().Message()};
    // A body that succeeds must answer a JSON object. Anything else fails the test here and
    // becomes an empty object, on which Str gives "" and Int gives -1.
    auto parsed = base::json::Parse(*out);
    EXPECT_TRUE(parsed && parsed->is_object()) << *out;
    return {.Result = parsed && parsed->is_object() ? parsed->get_object() : boost::json::object{}};
  }
  // Wraps the id in the payload the kinds decode; item 12 becomes {"item_id":12}.
  Outcome RunItem(std::string_view kind, int64_t item, bool with_key = true) {
    return RunJob(kind, base::Format("{\"item_id\":%d}", item), with_key);
  }

  // Items and runs are read from the store afresh, since a struct fetched before a job ran would
  // still show the old state. K must be the kind the run was made with.
  template <SourceKind K>
  types::MigrationItem Item(int64_t id) {
    return Must(foreign_->Of<K>().GetMigrationItem(ctx_, id)).Item;
  }
  template <SourceKind K>
  types::ForeignMigration<K> RunRow(int64_t id) {
    return Must(foreign_->Of<K>().GetMigration(ctx_, id));
  }

  // The listing is limited to the two kinds a migrated account needs, so an empty answer means
  // neither was queued. The limit of 100 is far above the two jobs these tests expect.
  std::vector<store::Job> QueuedJobs() {
    const std::vector<std::string> kinds = {std::string(kKindAccountCreate),
                                            std::string(kKindArchiveRestore)};
    auto jobs = Jobs().ListJobs(ctx_, kinds, std::nullopt, 100);
    EXPECT_TRUE(jobs) << jobs.error().Message();
    return jobs.value_or(std::vector<store::Job>{});
  }

  // A missing key and a value that is not a string both read as "", so a comparison with "" also
  // passes when the field is absent.
  static std::string Str(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
  }
  // -1 marks a missing or non-numeric value. The parser uses the unsigned form for numbers too
  // large for int64_t, hence the second branch. Mixing the types takes -1 through uint64_t, and
  // the conversion on return brings it back to -1.
  static int64_t Int(const boost::json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_int64() ? v->as_int64()
                                         : (v != nullptr && v->is_uint64() ? v->as_uint64() : -1);
  }

  std::unique_ptr<store::Repos> all_;
  store::ForeignRepo* foreign_ = nullptr;
  store::HierarchyRepo* hierarchy_ = nullptr;
  backupkey::Material key_;
  int64_t admin_ = 0;
  std::map<std::string, std::string> backups_;
  // When not empty, the DirectAdmin builder fails with this text; the WHM builder does not look at
  // it.
  std::string build_error_;
  int servers_ = 0;
  // Sources and deps outlast single statements and count through these, so a test reads them after
  // the job: how many streams were closed, and how often workers were woken.
  std::atomic<int> closes_{0};
  std::atomic<int> wakes_{0};
};

// A DirectAdmin item streams, converts into its staging file, makes the account under the
// run's owner and queues its provisioning and the restore of that file; the run, its last
// item done, is done.
TEST_F(MigrationKindsTest, DAItemMakesTheAccountAndQueuesItsJobs) {
  // The source user has a dot and the target has none, so the checks below can tell "web_shop",
  // cleaned from the source user, from "webshop", the account.
  const auto run = MakeRun<SourceKind::kDA>("skip", {{"web.shop", "webshop"}});
  const int64_t item = run.ItemIDs[0];
  const Outcome out = RunItem(kKindDAMigrateAccount, item);
  ASSERT_EQ(out.Error, "");
  EXPECT_EQ(Str(out.Result, "status"), "queued_account");
  EXPECT_EQ(Str(out.Result, "final_user"), "webshop");
  EXPECT_EQ(Str(out.Result, "action"), "proceed");
  EXPECT_EQ(Str(out.Result, "snapshot"), "");
  // The placeholder stands in the archive in place of a real UID from the old server. The same
  // value must reach the restore job as OldUID, and new_uid is the one the new account was given.
  EXPECT_EQ(Int(out.Result, "old_uid"), directadmin::kPlaceholderUID);

  const int64_t account_id = Int(out.Result, "account_id");
  const auto acc = Must(Accounts().GetAccount(ctx_, account_id));
  EXPECT_EQ(acc.Username, "webshop");
  // The account is still provisioning because only its row exists so far; the account.create job
  // has been queued but not run.
  EXPECT_EQ(acc.State, types::kAccountStateProvisioning);
  EXPECT_EQ(acc.Email, "webshop@example.net");
  EXPECT_EQ(Int(out.Result, "new_uid"), acc.UID);

  const auto row = Item<SourceKind::kDA>(item);
  // Done for an item means that its two jobs are queued, not that they have finished.
  EXPECT_EQ(row.State, types::kMigrationItemStateDone);
  EXPECT_EQ(row.AccountID, account_id);
  EXPECT_EQ(row.Log, base::Format("queued account.create + archive.restore for webshop (uid %d)", acc.UID));
  // The name is built from run id, item id and the cleaned source user. Run 1 and item 1 give
  // da-mig-1-1-web_shop.vra. The two ids keep items of the same user apart.
  const std::string staging = StagingDir() + base::Format("/da-mig-%d-%d-web_shop.vra", run.ID, item);
  struct stat st {};
  ASSERT_EQ(::stat(staging.c_str(), &st), 0) << staging;
  // The mask drops the file type and keeps the permission bits, so the check demands exactly owner
  // read and write, with no set-id or sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_EQ(Must(readOldUID(staging)), directadmin::kPlaceholderUID);

  // The bytes fetched are the converter's count of copied bytes.
  {
    // The same backup is converted a second time into a sink that drops everything. The separate
    // counter keeps closes_ untouched for the check below, and pieces of 1 MiB instead of 32 KiB
    // show that the count does not depend on how the bytes were cut.
    std::atomic<int> ignored{0};
    StringSource again(backups_["web.shop"], 1 << 20, &ignored);
    struct Discard final : archive::ByteSink {
      base::Result<void> Write(std::span<const char>) override { return {}; }
    } discard;
    EXPECT_EQ(row.BytesFetched, directadmin::Convert(again, discard, "x", 0, nullptr).Result.BytesCopied);
  }
  EXPECT_EQ(closes_.load(), 1);
  // One wake covers both jobs.
  EXPECT_EQ(wakes_.load(), 1);

  const auto jobs = QueuedJobs();
  ASSERT_EQ(jobs.size(), 2U);
  // Keyed by kind, since the order of the listing is not what is tested. The size check above
  // matters: two jobs of one kind would fold into one entry here.
  std::map<std::string, store::Job> by_kind;
  for (const auto& j : jobs) by_kind[j.Kind] = j;
  const auto create =
      Must(base::json::Unmarshal<rpc::CreateAccountReq>(by_kind[std::string(kKindAccountCreate)].Payload));
  EXPECT_EQ(create.Username, "webshop");
  EXPECT_EQ(create.UID, acc.UID);
  const auto restore =
      Must(base::json::Unmarshal<ArchiveRestorePayload>(by_kind[std::string(kKindArchiveRestore)].Payload));
  EXPECT_EQ(restore.AccountID, account_id);
  EXPECT_EQ(restore.Path, staging);
  EXPECT_EQ(restore.Mode, "overwrite");
  EXPECT_EQ(restore.OldUID, directadmin::kPlaceholderUID);
  EXPECT_TRUE(restore.NewAccount) << "a migrated account keeps every cron job it had";
  // Every component is asked for, so a part missing from the restore request shows up as a
  // difference in this comparison.
  const rpc::BuildComponents all{.Files = true,
                                 .Databases = true,
                                 .Mail = true,
                                 .DNS = true,
                                 .SSH = true,
                                 .PHP = true,
                                 .SSL = true,
                                 .Crons = true,
                                 .MailAliases = true};
  EXPECT_EQ(restore.Components, all);
  // The job row itself also carries the account, besides the id inside its payload.
  EXPECT_EQ(by_kind[std::string(kKindArchiveRestore)].AccountID, account_id);

  const auto r = RunRow<SourceKind::kDA>(run.ID);
  EXPECT_EQ(r.DoneItems, 1);
  EXPECT_EQ(r.FailedItems, 0);
  EXPECT_EQ(r.State, types::kMigrationStateDone);
}

// Two workers take jobs at once, but the restore waits for the creation of its account: run
// before it, it would write the account's files and databases ahead of its user and home.
TEST_F(MigrationKindsTest, TheRestoreWaitsForItsAccountsCreation) {
  const auto run = MakeRun<SourceKind::kWHM>("skip", {{"carol", "carol"}});
  const Outcome out = RunItem(kKindWHMMigrateAccount, run.ItemIDs[0]);
  ASSERT_EQ(Str(out.Result, "status"), "queued_account") << out.Error << Str(out.Result, "err");
  // All claims use the same moment, so the first lease of five minutes cannot run out between
  // them. Only the completion of the creation changes what can be claimed.
  const base::Time now = base::Time::Now();
  const base::Time lease = now.Add(std::chrono::minutes(5));
  const auto claim = [&](const std::string& worker) {
    return Jobs().ClaimNextJobInLane(ctx_, "default", worker, 0, lease, now);
  };
  auto create = claim("w-1-0-abcdef");
  ASSERT_TRUE(create) << create.error().Message();
  EXPECT_EQ(create->Kind, kKindAccountCreate);
  // A second worker asks while the creation is claimed but unfinished. The restore is already
  // stored, and getting nothing shows that it is being held back rather than absent.
  auto early = claim("w-1-1-abcdef");
  EXPECT_FALSE(early) << early->Kind << " ran beside the account's creation";
  // Completing the creation releases the restore, which the same second worker then gets.
  ASSERT_TRUE(Jobs().CompleteJob(ctx_, create->ID, "{}"));
  auto restore = claim("w-1-1-abcdef");
  ASSERT_TRUE(restore) << restore.error().Message();
  EXPECT_EQ(restore->Kind, kKindArchiveRestore);
}

// The WHM twin: the cPanel converter, its own staging name, and an account without a parent;
// a DirectAdmin run of a reseller makes the reseller's customer.
TEST_F(MigrationKindsTest, ParentsAndStagingNamesPerKind) {
  const auto whm = MakeRun<SourceKind::kWHM>("skip", {{"carol", "carol"}});
  const Outcome w = RunItem(kKindWHMMigrateAccount, whm.ItemIDs[0]);
  ASSERT_EQ(Str(w.Result, "status"), "queued_account") << w.Error << Str(w.Result, "err");
  // The run was made without an owner, so the parent must be empty, even though admin_ is recorded
  // as its initiator.
  EXPECT_FALSE(Must(Accounts().GetAccount(ctx_, Int(w.Result, "account_id"))).ParentID);
  EXPECT_TRUE(std::filesystem::exists(StagingDir() +
                                      base::Format("/whm-mig-%d-%d-carol.vra", whm.ID, whm.ItemIDs[0])));
  EXPECT_EQ(Item<SourceKind::kWHM>(whm.ItemIDs[0]).State, types::kMigrationItemStateDone);

  const int64_t reseller =
      Must(Accounts().CreateAccount(ctx_, store::NewAccount{.Username = "resel",
                                                            .Role = types::kRoleReseller,
                                                            .PackageID = MakePackage(),
                                                            .PasswordHash = "$argon2id$x"}))
          .ID;
  // The third argument makes the reseller the run's owner, and that id must come back as the new
  // account's ParentID.
  const auto da = MakeRun<SourceKind::kDA>("skip", {{"bob", "bob"}}, reseller);
  const Outcome d = RunItem(kKindDAMigrateAccount, da.ItemIDs[0]);
  ASSERT_EQ(Str(d.Result, "status"), "queued_account") << d.Error << Str(d.Result, "err");
  EXPECT_EQ(Must(Accounts().GetAccount(ctx_, Int(d.Result, "account_id"))).ParentID, reseller);
}

// The job itself fails only when it cannot tell which item it is for, or has no key to
// open its password with; a paused or cancelled run defers the item. None of these touches
// the item.
TEST_F(MigrationKindsTest, FailuresBeforeTheItemLeaveItQueued) {
  const auto run = MakeRun<SourceKind::kDA>("skip", {{"bob", "bob"}});
  const int64_t item = run.ItemIDs[0];
  const std::string payload = base::Format("{\"item_id\":%d}", item);
  // Exactly one of Error and Reason is set in a case, and an empty Error selects the deferral
  // checks. An empty RunState leaves the run's state as the case before left it.
  struct Case {
    std::string Name;
    std::string Kind;
    std::string Payload;
    bool WithKey;
    std::string RunState;
    std::string Error;   // the job's failure, or
    std::string Reason;  // the deferral's
  };
  // All cases share one run, so their order matters: the paused and cancelled states stay set, and
  // the cases that need neither come first. The payloads fail in different ways: "[]" is not an
  // object, and "x" is a string where a number belongs.
  const std::vector<Case> cases = {
      {"payload", std::string(kKindDAMigrateAccount), "[]", true, "", "decode da.migrate payload: ", ""},
      {"whm payload", std::string(kKindWHMMigrateAccount), "{\"item_id\":\"x\"}", true, "",
       "decode whm.migrate payload: ", ""},
      {"no key", std::string(kKindDAMigrateAccount), payload, false, "",
       "da.migrate: no backup key configured (DirectAdmin migration requires encryption-at-rest)", ""},
      {"whm no key", std::string(kKindWHMMigrateAccount), payload, false, "",
       "whm.migrate: no backup key configured (cPanel migration requires encryption-at-rest)", ""},
      {"unknown item", std::string(kKindDAMigrateAccount), "{\"item_id\":9999}", true, "",
       "da.migrate: load item 9999: ", ""},
      {"paused", std::string(kKindDAMigrateAccount), payload, true, "paused", "", "paused"},
      {"cancelled", std::string(kKindDAMigrateAccount), payload, true, "cancelled", "", "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.RunState.empty()) {
      ASSERT_TRUE(foreign_->DA().SetMigrationState(ctx_, run.ID, types::MigrationState(c.RunState)));
    }
    const Outcome out = RunJob(c.Kind, c.Payload, c.WithKey);
    if (c.Error.empty()) {
      EXPECT_EQ(out.Error, "");
      EXPECT_EQ(Str(out.Result, "status"), "deferred");
      EXPECT_EQ(Str(out.Result, "reason"), c.Reason);
    } else {
      // Only the start is compared, because the rest of the text comes from the decoder or the
      // store.
      EXPECT_TRUE(out.Error.starts_with(c.Error)) << out.Error;
    }
    // The DirectAdmin item is checked after the WHM cases as well, since a payload that cannot be
    // decoded must not touch any item's state or log.
    const auto row = Item<SourceKind::kDA>(item);
    EXPECT_EQ(row.State, types::kMigrationItemStateQueued);
    EXPECT_EQ(row.Log, "");
  }
  EXPECT_TRUE(QueuedJobs().empty());
}

// Every later failure ends the item "failed" with its text, counts it, removes the staging
// file, and completes the job with the "failed" result; the run, with no item left open, is
// settled even so.
TEST_F(MigrationKindsTest, ItemFailuresAreRecordedAndSettleTheRun) {
  // Arrange breaks one stage of the work, in the fixture's own fields. Log is the prefix that
  // names the stage where the item stopped.
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    std::string SourceUser;
    std::string Log;  // its start
  };
  const std::vector<Case> cases = {
      {"build", [&] { build_error_ = "no login key"; }, "bob", "build source: no login key"},
      {"stream", [] {}, "nobody", "stream backup: no backup of nobody"},
      {"convert", [&] { backups_["bob"] = "not a backup at all"; }, "bob", "convert: "},
      {"password", [&] { key_.Key.fill(9); }, "bob", "decrypt target password: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto run = MakeRun<SourceKind::kDA>("skip", {{c.SourceUser, "bob"}});
    // The break comes after MakeRun on purpose. For "password" the item must be sealed with the
    // key of sevens and then opened with the key of nines; in the other order both would match and
    // nothing would fail.
    c.Arrange();
    const Outcome out = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
    // The fixture is put back before the checks, so the next case starts from a working builder,
    // backup and key and can fail only through its own Arrange.
    build_error_.clear();
    backups_["bob"] = DABackup("bob");
    key_.Key.fill(7);
    ASSERT_EQ(out.Error, "");
    const auto row = Item<SourceKind::kDA>(run.ItemIDs[0]);
    EXPECT_EQ(row.State, types::kMigrationItemStateFailed);
    EXPECT_TRUE(row.Log.starts_with(c.Log)) << row.Log;
    EXPECT_EQ(Str(out.Result, "status"), "failed");
    EXPECT_EQ(Str(out.Result, "err"), row.Log);
    EXPECT_FALSE(row.AccountID);
    const auto r = RunRow<SourceKind::kDA>(run.ID);
    // Each case has a run of its own, so the count is 1 and not the running total. The run's state
    // is done even though its single item failed; FailedItems is where the failure shows.
    EXPECT_EQ(r.FailedItems, 1);
    EXPECT_EQ(r.DoneItems, 0);
    EXPECT_EQ(r.State, types::kMigrationStateDone);
    EXPECT_FALSE(std::filesystem::exists(
        StagingDir() + base::Format("/da-mig-%d-%d-%s.vra", run.ID, run.ItemIDs[0], c.SourceUser)));
  }
  EXPECT_FALSE(Accounts().GetAccountByUsername(ctx_, "bob"));
  EXPECT_TRUE(QueuedJobs().empty());
  EXPECT_GE(LogCount("da.migrate: item failed"), 4U);
}

// A failure text longer than 4096 bytes is kept as its first 4096 bytes and a mark.
TEST_F(MigrationKindsTest, LongFailureTextsAreCut) {
  // The text before the name is 28 bytes, so the full message has 5028. The first 4096 are kept,
  // 28 of prefix and 4068 of the name, and the mark adds 3 bytes in UTF-8.
  const std::string user(5000, 'x');
  const auto run = MakeRun<SourceKind::kDA>("skip", {{user, "bob"}});
  const Outcome out = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
  const std::string full = "stream backup: no backup of " + user;
  const std::string log = Item<SourceKind::kDA>(run.ItemIDs[0]).Log;
  EXPECT_EQ(log, full.substr(0, 4096) + "…");
  // The job's result carries the shortened text too, so it agrees with the item's log.
  EXPECT_EQ(Str(out.Result, "err"), log);
}

// A server registered without its pins keeps those it showed on its first contact; a pinned
// one keeps its own.
TEST_F(MigrationKindsTest, TheFirstContactPinsAnUnpinnedServer) {
  // MakeRun registers the server with no fingerprints, which is the unpinned state this needs.
  const auto run = MakeRun<SourceKind::kWHM>("skip", {{"carol", "carol"}});
  RunItem(kKindWHMMigrateAccount, run.ItemIDs[0]);
  const auto server_id = RunRow<SourceKind::kWHM>(run.ID).ServerID;
  auto server = Must(foreign_->WHM().GetServer(ctx_, server_id)).Server;
  EXPECT_EQ(server.TLSFingerprint, "ab12");
  EXPECT_EQ(server.SSHHostFP, "SHA256:seen");

  // The name carol is taken by the account of the first run, so "rename" lets this item go
  // through. MakeRun also brings a second server, which has no pins yet.
  const auto again = MakeRun<SourceKind::kWHM>("rename", {{"carol", "carol"}});
  // Only the TLS pin is set here. Afterwards it must still be cd34 although the source reports
  // ab12, while the empty SSH pin is filled in: the two are kept or learned independently.
  ASSERT_TRUE(foreign_->WHM().UpdateServer(ctx_, RunRow<SourceKind::kWHM>(again.ID).ServerID,
                                           {.TLSFingerprint = "cd34"}));
  RunItem(kKindWHMMigrateAccount, again.ItemIDs[0]);
  server = Must(foreign_->WHM().GetServer(ctx_, RunRow<SourceKind::kWHM>(again.ID).ServerID)).Server;
  EXPECT_EQ(server.TLSFingerprint, "cd34");
  EXPECT_EQ(server.SSHHostFP, "SHA256:seen");
}

// A run with an item still queued stays open; its last item settles it, whether that item
// succeeds or fails. A paused run keeps its state.
TEST_F(MigrationKindsTest, TheLastItemSettlesTheRun) {
  // The first item succeeds and the second fails, as there is no backup of nobody. The run thus
  // settles on a failure and ends with one of each count.
  const auto run = MakeRun<SourceKind::kDA>("skip", {{"bob", "bob"}, {"nobody", "nobody"}});
  RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
  EXPECT_EQ(RunRow<SourceKind::kDA>(run.ID).State, types::kMigrationStateQueued);
  RunItem(kKindDAMigrateAccount, run.ItemIDs[1]);
  const auto r = RunRow<SourceKind::kDA>(run.ID);
  EXPECT_EQ(r.State, types::kMigrationStateDone);
  EXPECT_EQ(r.DoneItems, 1);
  EXPECT_EQ(r.FailedItems, 1);

  // An item in work elsewhere keeps the run open; a paused run is the user's to resume.
  const auto other = MakeRun<SourceKind::kDA>("skip", {{"nobody", "a1"}, {"web.shop", "a2"}});
  // The state is written by hand to play a worker busy with the second item. The failure of the
  // first must then leave the run unsettled.
  ASSERT_TRUE(foreign_->DA().SetItemState(ctx_, other.ItemIDs[1], types::kMigrationItemStateConverting, ""));
  RunItem(kKindDAMigrateAccount, other.ItemIDs[0]);
  EXPECT_EQ(RunRow<SourceKind::kDA>(other.ID).State, types::kMigrationStateQueued);
  // Now no item is open, so the pause alone is what keeps SettleMigration from ending the run.
  // Once the state is running again, the same call settles it and answers true.
  ASSERT_TRUE(foreign_->DA().SetItemState(ctx_, other.ItemIDs[1], types::kMigrationItemStateFailed, ""));
  ASSERT_TRUE(foreign_->DA().SetMigrationState(ctx_, other.ID, types::kMigrationStatePaused));
  EXPECT_FALSE(Must(foreign_->DA().SettleMigration(ctx_, other.ID)));
  ASSERT_TRUE(foreign_->DA().SetMigrationState(ctx_, other.ID, types::kMigrationStateRunning));
  EXPECT_TRUE(Must(foreign_->DA().SettleMigration(ctx_, other.ID)));
}

// A name that is taken: each policy's outcome on the item, the run and the accounts.
TEST_F(MigrationKindsTest, CollisionPolicies) {
  // An empty FinalUser means that the result's name is not checked. Done and Failed are the run's
  // counters after its single item.
  struct Case {
    std::string Policy;
    std::string Status;
    std::string FinalUser;
    std::string ItemState;
    std::string Log;  // its start
    int64_t Done;
    int64_t Failed;
  };
  // An empty policy behaves like "skip". A skipped item adds to neither counter, yet it is closed,
  // so the run still ends done with 0 and 0. "rename" turns the taken name into taken2, and "fail"
  // counts the item as failed.
  const std::vector<Case> cases = {
      {"skip", "skipped", "", "skipped", "username \"taken\" already exists; skipped per policy", 0, 0},
      {"", "skipped", "", "skipped", "username \"taken\" already exists; skipped per policy", 0, 0},
      {"rename", "queued_account", "taken2", "done", "queued account.create + archive.restore for taken2", 1,
       0},
      {"fail", "failed", "", "failed", "collision: username \"taken\" already exists; collision policy=fail",
       0, 1},
  };
  const int64_t taken = MakeAccount("taken").ID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Policy);
    const auto run = MakeRun<SourceKind::kDA>(c.Policy, {{"bob", "taken"}});
    const Outcome out = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
    EXPECT_EQ(Str(out.Result, "status"), c.Status) << out.Error;
    if (!c.FinalUser.empty()) {
      EXPECT_EQ(Str(out.Result, "final_user"), c.FinalUser);
    }
    const auto row = Item<SourceKind::kDA>(run.ItemIDs[0]);
    EXPECT_EQ(row.State.str(), c.ItemState);
    EXPECT_TRUE(row.Log.starts_with(c.Log)) << row.Log;
    const auto r = RunRow<SourceKind::kDA>(run.ID);
    EXPECT_EQ(r.DoneItems, c.Done);
    EXPECT_EQ(r.FailedItems, c.Failed);
    EXPECT_EQ(r.State, types::kMigrationStateDone);
    // The staging file outlives the item only when a restore job has been queued that will read
    // it. The path holds bob, the source user, not the target name taken.
    if (c.Status != "queued_account") {
      EXPECT_FALSE(std::filesystem::exists(StagingDir() +
                                           base::Format("/da-mig-%d-%d-bob.vra", run.ID, run.ItemIDs[0])));
    }
    // The renamed account is deleted so that the next case again starts with "taken" as the one
    // name in the way.
    if (c.FinalUser == "taken2") {
      ASSERT_TRUE(Accounts().DeleteAccount(ctx_, Int(out.Result, "account_id")));
    }
  }
  // None of these policies may replace the existing account, so the name must still lead to the
  // same id.
  EXPECT_EQ(Must(Accounts().GetAccountByUsername(ctx_, "taken")).ID, taken);
}

// "overwrite" archives the account that holds the name, takes it off the host and out of the
// store, then makes the new one; a snapshot that fails leaves the old account alone.
TEST_F(MigrationKindsTest, OverwriteSnapshotsAndReplacesTheAccount) {
  const store::CreatedAccount old = MakeAccount("taken");
  // Replies for the agent calls of the removal are set up before the refused run. Their absence
  // from the agent's requests later is then due to the failed snapshot and not to a missing reply.
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});

  agent_.Fail("BuildArchive", "handler_error", "disk full");
  const auto refused = MakeRun<SourceKind::kDA>("overwrite", {{"bob", "taken"}});
  const Outcome no = RunItem(kKindDAMigrateAccount, refused.ItemIDs[0]);
  EXPECT_EQ(Str(no.Result, "status"), "failed");
  EXPECT_TRUE(
      Item<SourceKind::kDA>(refused.ItemIDs[0]).Log.starts_with("collision: pre-overwrite snapshot of taken"))
      << Item<SourceKind::kDA>(refused.ItemIDs[0]).Log;
  EXPECT_EQ(Must(Accounts().GetAccountByUsername(ctx_, "taken")).ID, old.ID);
  // The snapshot comes before the deletion, so when it fails the agent must not have been asked to
  // delete anything.
  EXPECT_TRUE(agent_.Requests("DeleteAccount").empty());

  // A good reply takes the place of the failure set above, and a new run is made because the first
  // item has already ended as failed.
  agent_.Reply("BuildArchive", rpc::BuildArchiveResp{.Path = "x", .SizeBytes = 1});
  const auto run = MakeRun<SourceKind::kDA>("overwrite", {{"bob", "taken"}});
  const Outcome out = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
  ASSERT_EQ(Str(out.Result, "status"), "queued_account") << out.Error << Str(out.Result, "err");
  EXPECT_EQ(Str(out.Result, "action"), "overwrote");
  const std::string snapshot = Str(out.Result, "snapshot");
  const std::string dir = StagingDir() + "/pre-overwrite/";
  EXPECT_TRUE(snapshot.starts_with(dir + base::Format("pre-overwrite-%d-taken-", old.ID))) << snapshot;
  // The 19 characters are a time stamp of 15, as in 20231114-221320, and the 4 of ".vra". The time
  // varies from run to run, so its length is checked and not its value.
  EXPECT_EQ(snapshot.size(), dir.size() + base::Format("pre-overwrite-%d-taken-", old.ID).size() + 19);
  const auto built = Must(agent_.LastParams<rpc::BuildArchiveReq>("BuildArchive"));
  // The archive and the deletion must both name the old account's UID. The new account takes over
  // the user name, so the name alone would not tell the two apart.
  EXPECT_EQ(built.UID, old.UID);
  EXPECT_EQ(built.OutPath, snapshot);
  EXPECT_TRUE(built.Components.Files && built.Components.MailAliases && built.Components.Crons);
  const auto deleted = Must(agent_.LastParams<rpc::DeleteAccountReq>("DeleteAccount"));
  EXPECT_EQ(deleted.UID, old.UID);
  EXPECT_EQ(deleted.Username, "taken");
  // The old row must be gone, and the name must now lead to the new account's id.
  EXPECT_TRUE(Accounts().GetAccount(ctx_, old.ID).error().Is(store::ErrNotFound));
  EXPECT_EQ(Must(Accounts().GetAccountByUsername(ctx_, "taken")).ID, Int(out.Result, "account_id"));
}

// A job run again after its lease was lost finds the account its first run made and goes on
// from it: no second account, no second pair of jobs, no second count.
TEST_F(MigrationKindsTest, ARunAfterALostLeaseMakesNoSecondAccount) {
  // "rename" makes a repeat visible: if the second run did not recognise its own account, it would
  // find bob taken and make bob2.
  const auto run = MakeRun<SourceKind::kDA>("rename", {{"bob", "bob"}});
  const Outcome first = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
  const Outcome again = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
  ASSERT_EQ(Str(again.Result, "status"), "queued_account") << again.Error;
  EXPECT_EQ(Int(again.Result, "account_id"), Int(first.Result, "account_id"));
  EXPECT_EQ(Str(again.Result, "final_user"), "bob");
  EXPECT_FALSE(Accounts().GetAccountByUsername(ctx_, "bob2"));
  // Still the two jobs of the first run; a repeat that queued its own would make four.
  EXPECT_EQ(QueuedJobs().size(), 2U);
  EXPECT_EQ(RunRow<SourceKind::kDA>(run.ID).DoneItems, 1);
  EXPECT_EQ(closes_.load(), 1) << "the second run fetched nothing";
}

// The account's row and its jobs go in together: a refusal of the row (a reseller's full
// pool) or of its restore job, after the row and its provisioning were written, leaves no
// "provisioning" account behind, no job, nor the staging file.
TEST_F(MigrationKindsTest, AFailureBeforeTheJobsLeavesNoAccount) {
  const int64_t reseller =
      Must(Accounts().CreateAccount(ctx_, store::NewAccount{.Username = "resel",
                                                            .Role = types::kRoleReseller,
                                                            .PackageID = MakePackage(),
                                                            .PasswordHash = "$argon2id$x"}))
          .ID;
  // A limit of one user, used up by the account created next, makes the store refuse the migrated
  // one.
  ASSERT_TRUE(hierarchy_->SetResellerLimits(ctx_, reseller, types::ResellerLimits{.MaxUsers = 1}));
  ASSERT_TRUE(Accounts().CreateAccount(ctx_, store::NewAccount{.Username = "first",
                                                               .Role = types::kRoleUser,
                                                               .PackageID = MakePackage(),
                                                               .PasswordHash = "$argon2id$x",
                                                               .ParentID = reseller}));
  struct Case {
    std::string Name;
    std::optional<int64_t> Owner;
    std::string Log;  // its start
  };
  // The order matters: the trigger of the second case stays in the database once created, so the
  // full pool is tried while restore jobs can still be inserted.
  const std::vector<Case> cases = {
      {"full pool", reseller, "create account: "},
      {"restore refused", std::nullopt, "queue archive.restore: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!c.Owner) {
      // The trigger refuses the insert of the restore job alone, after the account row and the
      // creation job have been written. In SQLite, RAISE(ABORT) undoes just the failing statement,
      // so the earlier rows vanish only if the whole transaction around them is rolled back.
      ASSERT_TRUE(store_->DB().Exec(ctx_,
                                    "CREATE TRIGGER no_restore BEFORE INSERT ON jobs WHEN NEW.kind = "
                                    "'archive.restore' BEGIN SELECT RAISE(ABORT, 'no restore'); END"));
    }
    const auto run = MakeRun<SourceKind::kDA>("skip", {{"bob", "bob"}}, c.Owner);
    const Outcome out = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
    EXPECT_EQ(Str(out.Result, "status"), "failed");
    const auto row = Item<SourceKind::kDA>(run.ItemIDs[0]);
    EXPECT_TRUE(row.Log.starts_with(c.Log)) << row.Log;
    EXPECT_FALSE(row.AccountID);
    EXPECT_FALSE(Accounts().GetAccountByUsername(ctx_, "bob"));
    EXPECT_TRUE(QueuedJobs().empty());
    EXPECT_EQ(RunRow<SourceKind::kDA>(run.ID).FailedItems, 1);
    EXPECT_FALSE(std::filesystem::exists(StagingDir() +
                                         base::Format("/da-mig-%d-%d-bob.vra", run.ID, run.ItemIDs[0])));
  }
}

// Reading 3.5 MiB in pieces of 32 KiB writes the item's bytes fetched at 1, 2 and 3 MiB.
TEST_F(MigrationKindsTest, TheCountingReaderWritesProgressEachMiB) {
  const auto run = MakeRun<SourceKind::kDA>("skip", {{"bob", "bob"}});
  const int64_t item = run.ItemIDs[0];
  // That is 3670016 bytes, or 112 pieces of 32 KiB. Pieces 32, 64 and 96 end exactly on a MiB, so
  // the stored values are round numbers. No close counter is needed here.
  StringSource src(std::string((7 << 20) / 2, 'x'), 32 << 10, nullptr);
  daCountingReader counted(src, *foreign_, item);
  std::vector<int64_t> seen;
  // The buffer is larger than a piece, so the source's piece size decides how much each read
  // returns.
  std::vector<char> buf(64 << 10);
  for (;;) {
    const size_t n = Must(counted.Read(buf));
    if (n == 0) break;
    const int64_t stored = Item<SourceKind::kDA>(item).BytesFetched;
    // The row is looked at after each read, and a value is noted only when it differs from the
    // last one; the initial 0 is left out. The result is the list of writes as seen from the
    // store.
    if (seen.empty() ? stored != 0 : stored != seen.back()) seen.push_back(stored);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1 << 20, 2 << 20, 3 << 20}));
  // The last half MiB reaches no further mark, so it is missing from the row but is part of the
  // total.
  EXPECT_EQ(counted.Total(), (7 << 20) / 2);
}

TEST(MigrationNamesTest, SanitisedUserNames) {
  // Letters, digits, "-" and "_" stay. Any other character becomes one "_", however many bytes it
  // takes: é has two, the euro sign three, the emoji four. Bytes that are not valid UTF-8 are
  // replaced one by one, so \xff\xfe gives two. In "a/../b" the four characters between the
  // letters give four. The euro literal is split because a following b would be read as part of
  // the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"web.shop", "web_shop"},
      {"ok-_Az9", "ok-_Az9"},
      {"", ""},
      {"a/../b", "a____b"},
      {"caf\xc3\xa9", "caf_"},
      {"a\xe2\x82\xac"
       "b",
       "a_b"},
      {"\xf0\x9f\x98\x80", "_"},
      {"\xff\xfe", "__"},
      {"\xc3", "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitiseName(in), want) << in;
  // The stamp is in UTC: 1700000000 is 22:13:20 on 14 November 2023. The leading 4 is the account
  // id.
  EXPECT_EQ(PreOverwriteName(4, "bob", base::Time::FromUnix(1700000000)),
            "pre-overwrite-4-bob-20231114-221320.vra");
}

// An account's deletion removes the archives staged by the migration items that made it.
TEST_F(MigrationKindsTest, AccountDeletionRemovesItsMigrationStaging) {
  const auto run = MakeRun<SourceKind::kDA>("skip", {{"bob", "bob"}});
  const Outcome out = RunItem(kKindDAMigrateAccount, run.ItemIDs[0]);
  const int64_t account = Int(out.Result, "account_id");
  const std::string staging = StagingDir() + base::Format("/da-mig-%d-%d-bob.vra", run.ID, run.ItemIDs[0]);
  // The file must exist first, or its absence at the end would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(staging));
  agent_.Reply("RemoveAccountPools", rpc::RemoveAccountPoolsResp{});
  agent_.Reply("DeleteAccount", rpc::DeleteAccountResp{});
  const KindDeps deps = Deps();
  const KindTable table = PanelKinds(deps);
  // The job is built by hand because RunJob sets no AccountID, and here the account is given there
  // while the payload is an empty request.
  const store::Job job{.Kind = std::string(kKindAccountDelete),
                       .Payload = base::json::Marshal(rpc::DeleteAccountReq{}).value(),
                       .AccountID = account};
  ASSERT_TRUE(table.Find(kKindAccountDelete)->Run(ctx_, job));
  EXPECT_FALSE(std::filesystem::exists(staging));
}

}  // namespace
}  // namespace vestrion::jobs
