// The destination routes: who reaches them, what is stored and what is never answered: the
// credentials, which are kept sealed under the panel's backup key.
#include <gtest/gtest.h>

#include "panel/internal/api/backups/backups_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::api::backups {
namespace {

using testing::BackupsTest;

// Adds nothing to the shared fixture and just gives these tests a suite name of their own.
class DestinationsTest : public BackupsTest {};

TEST_F(DestinationsTest, NoBackupKeyNoRoutes) {
  // This has to happen before the first Send, which builds the route table once and keeps it.
  // Cleared later, the key would be gone but the routes would still be there.
  deps_->BackupKey = nullptr;
  // The sample takes in destination, job and account routes, behind both kinds of guard. All are
  // sent with the administrator's token, so a 404 cannot stand for a refusal by role.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/backups/destinations"},
                                                        {"POST", "/api/backups/destinations/test"},
                                                        {"POST", "/api/backups/jobs/1/run"},
                                                        {"GET", "/api/accounts/1/backups"},
                                                        {"POST", "/api/accounts/1/backups/abc/restore"},
                                                        {"PUT", "/api/accounts/1/backups/overrides"}}) {
    EXPECT_EQ(Send(method, path, admin_token_, "{}").Code(), 404) << method << " " << path;
  }
}

// The administrator's routes refuse everyone else with the guard's own answers.
TEST_F(DestinationsTest, AdminRoutesRefuseOthers) {
  const auto reseller = MakeAccount("res1", types::kRoleReseller);
  const auto user = MakeAccount("user1");
  // No destination or job with id 1 is stored. The answers are still 403 and 401, because the
  // guards reply before a handler looks anything up.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/backups/destinations"},
      {"POST", "/api/backups/destinations"},
      {"PUT", "/api/backups/destinations/1"},
      {"DELETE", "/api/backups/destinations/1"},
      {"POST", "/api/backups/destinations/1/test"},
      {"POST", "/api/backups/destinations/test"},
      {"GET", "/api/backups/jobs"},
      {"POST", "/api/backups/jobs"},
      {"PUT", "/api/backups/jobs/1"},
      {"DELETE", "/api/backups/jobs/1"},
      {"POST", "/api/backups/jobs/1/run"},
      {"GET", "/api/backups/jobs/1/runs"},
      {"PUT", "/api/accounts/" + std::to_string(user.ID) + "/backups/overrides"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // A reseller and a plain user are both tried, so a guard that merely shut out the lowest role
    // would fail here.
    for (const auto& token : {SessionFor(reseller.ID), SessionFor(user.ID)}) {
      auto w = Send(method, path, token, "{}");
      EXPECT_EQ(w.Code(), 403);
      EXPECT_EQ(apitest::ErrorOf(w).Message, "insufficient role");
    }
    // An empty token sends no cookie at all. The 401 shows that the session is checked before the
    // role.
    auto w = Send(method, path, "", "{}");
    EXPECT_EQ(w.Code(), 401);
    EXPECT_EQ(apitest::ErrorOf(w).Code, "unauthenticated");
  }
}

TEST_F(DestinationsTest, CreateSealsTheCredentialsAndNeverAnswersThem) {
  // The two secrets have different fates below: both are searched for in the list answer, while
  // the repository password is also followed into the stored blob and back out.
  auto w = Send("POST", "/api/backups/destinations", admin_token_,
                R"({"name":"offsite","kind":"s3","repo_url":"s3:s3.example/bucket",)"
                R"("credentials":{"repo_password":"hunter2-repo","aws_secret_access_key":"sekrit-aws"}})");
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const int64_t id = base::json::Unmarshal<Created>(w.Body()).value_or(Created{}).ID;
  auto stored = backups().GetBackupDestination(ctx_, id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->MetaEnabled) << "meta snapshots are on unless asked otherwise";
  // The bytes are turned into a string so that the plain password can be searched for in them.
  const std::string blob(stored->EncCredentials.begin(), stored->EncCredentials.end());
  EXPECT_EQ(blob.find("hunter2-repo"), std::string::npos);
  // A blob without the password could also be one that lost it. Opening it with the test's key
  // shows that it is still there.
  auto opened = OpenCredentials(key_, stored->EncCredentials);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->at("repo_password"), "hunter2-repo");

  auto list = Send("GET", "/api/backups/destinations", admin_token_, "");
  ASSERT_EQ(list.Code(), 200);
  EXPECT_NE(list.Body().find(R"("name":"offsite")"), std::string::npos) << list.Body();
  // Besides the secret values, the field names are searched for, so even an empty or still sealed
  // credentials field in the answer would fail.
  for (const char* secret : {"hunter2-repo", "sekrit-aws", "credentials", "enc_"}) {
    EXPECT_EQ(list.Body().find(secret), std::string::npos) << secret << " in " << list.Body();
  }
}

TEST_F(DestinationsTest, CreateRefusals) {
  // Occupies the name that the "name taken" case then tries to use.
  Destination("taken", "local", "/srv/restic");
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
  };
  // The first two cases are refused by the handler before anything is sealed. The last two pass
  // its checks and are turned down by the store, hence 500 with "db".
  const std::vector<Case> cases = {
      {"not json", "{", 400, "bad_request"},
      {"no repo_url", R"({"name":"a","kind":"local"})", 400, "missing"},
      {"name taken", R"({"name":"taken","kind":"local","repo_url":"/x"})", 500, "db"},
      {"unknown kind", R"({"name":"b","kind":"ftp","repo_url":"/x"})", 500, "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Send("POST", "/api/backups/destinations", admin_token_, c.body);
    EXPECT_EQ(w.Code(), c.status) << w.Body();
    EXPECT_EQ(apitest::ErrorOf(w).Code, c.code);
  }
}

// A failed panel-metadata snapshot shows on the destination's answer until one succeeds.
TEST_F(DestinationsTest, TheLastPanelMetaFailureIsAnsweredUntilOneSucceeds) {
  const int64_t id = Destination("d", "local", "/srv/r");
  // The type needs its namespace here, because the fixture's Destination method hides the plain
  // name. The fixture's backups method does not get in the way, as a name before :: is not looked
  // up among functions.
  const auto listed = [&] {
    auto w = Send("GET", "/api/backups/destinations", admin_token_, "");
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<std::vector<backups::Destination>>(w.Body()).value().at(0);
  };
  // The failure is written straight to the store, so this covers what the list answers and not how
  // a failure comes about.
  ASSERT_TRUE(backups().MarkBackupDestinationMetaFailed(
      ctx_, id, "meta_stage_denied",
      "dr: mkdir stage: mkdir /var/lib/vestrion/backup-stage/panel-meta: permission denied",
      base::Time::FromUnix(1700000000)));
  auto d = listed();
  EXPECT_EQ(d.MetaErrorCode, "meta_stage_denied");
  EXPECT_NE(d.MetaError.find("permission denied"), std::string::npos);
  EXPECT_FALSE(d.MetaErrorAt.empty());
  // A success 100 seconds after the failure has to clear the code and the text as well as set
  // LastMetaAt.
  ASSERT_TRUE(backups().MarkBackupDestinationMetaEmitted(ctx_, id, base::Time::FromUnix(1700000100)));
  d = listed();
  EXPECT_EQ(d.MetaErrorCode, "");
  EXPECT_EQ(d.MetaError, "");
  EXPECT_FALSE(d.LastMetaAt.empty());
}

TEST_F(DestinationsTest, CreateWithoutCredentialsOpensEmptyAndMetaOff) {
  auto w = Send("POST", "/api/backups/destinations", admin_token_,
                R"({"name":"l","kind":"local","repo_url":"/srv/r","meta_enabled":false})");
  ASSERT_EQ(w.Code(), 201) << w.Body();
  auto stored = backups().GetBackupDestination(ctx_, base::json::Unmarshal<Created>(w.Body())->ID);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->MetaEnabled);
  // Missing credentials were sealed as the JSON text null. Opening that must give an empty map and
  // no error, or a destination without secrets could not be used.
  auto opened = OpenCredentials(key_, stored->EncCredentials);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  // With no repo_password in the map the wire record has an empty password, and building it does
  // not fail.
  EXPECT_EQ(RepoWire(*opened, "local", "/srv/r").Password, "");
}

TEST_F(DestinationsTest, UpdateMergesAndReplacesCredentialsWhole) {
  // Two credentials are stored so that the later change to one of them can show whether the other
  // is dropped.
  const int64_t id =
      Destination("d", "sftp", "sftp:u@h:/r", {{"repo_password", "old"}, {"password", "login"}});
  // Both flags are raised directly in the store, because the PUT route has no way to set
  // RequiresRecredential. The updates below can then be seen to lower each of them or leave it.
  auto d = backups().GetBackupDestination(ctx_, id);
  d->Disabled = true;
  d->RequiresRecredential = true;
  ASSERT_TRUE(backups().UpdateBackupDestination(ctx_, *d));
  const std::string path = "/api/backups/destinations/" + std::to_string(id);

  // A new name alone: renamed, enabled again, the credentials and their flag as they were.
  ASSERT_EQ(Send("PUT", path, admin_token_, R"({"name":"renamed","credentials":{}})").Code(), 200);
  auto after = backups().GetBackupDestination(ctx_, id);
  EXPECT_EQ(after->Name, "renamed");
  EXPECT_EQ(after->Kind, "sftp");
  EXPECT_FALSE(after->Disabled);
  EXPECT_TRUE(after->RequiresRecredential);
  // The sealed bytes themselves are compared: an empty map in the body must leave the blob
  // untouched and not seal an empty map over it.
  EXPECT_EQ(after->EncCredentials, d->EncCredentials);

  // New credentials replace the old ones whole and clear the flag.
  ASSERT_EQ(Send("PUT", path, admin_token_, R"({"credentials":{"repo_password":"new"}})").Code(), 200);
  after = backups().GetBackupDestination(ctx_, id);
  EXPECT_FALSE(after->RequiresRecredential);
  // Comparing the whole map catches a merge: had the old "password" entry survived, the two would
  // differ.
  EXPECT_EQ(*OpenCredentials(key_, after->EncCredentials), (Credentials{{"repo_password", "new"}}));

  // The body is valid and would change nothing but the disabled flag, so the 404 can come from the
  // lookup alone.
  auto missing = Send("PUT", "/api/backups/destinations/999", admin_token_, "{}");
  EXPECT_EQ(missing.Code(), 404);
  EXPECT_EQ(apitest::ErrorOf(missing).Code, "not_found");
}

TEST_F(DestinationsTest, DeleteTakesItsJobsAlongAndAnswers204ForUnknown) {
  const int64_t id = Destination("d", "local", "/srv/r");
  const int64_t job = Job(id);
  EXPECT_EQ(Send("DELETE", "/api/backups/destinations/" + std::to_string(id), admin_token_, "").Code(), 204);
  // DestDelete makes one store call, for the destination, so the job's removal is the store's
  // doing.
  EXPECT_FALSE(backups().GetBackupJob(ctx_, job));
  EXPECT_EQ(Send("DELETE", "/api/backups/destinations/4242", admin_token_, "").Code(), 204);
}

// The same map is sealed under one key and opened under another. That must end in an
// authentication error and not in garbled credentials, so a caller can tell a wrong key from bad
// data.
TEST(CredentialsTest, AnotherPanelsKeyCannotOpenThem) {
  backupkey::Material mine{};
  mine.Key.fill(1);
  backupkey::Material theirs{};
  theirs.Key.fill(2);
  auto sealed = SealCredentials(mine, Credentials{{"repo_password", "x"}});
  ASSERT_TRUE(sealed);
  auto opened = OpenCredentials(theirs, *sealed);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(backupkey::ErrAuthentication)) << opened.error().Message();
  // Three bytes are too few to be a sealed blob at all, which is reported as an error of its own
  // even with the right key.
  EXPECT_TRUE(OpenCredentials(mine, {1, 2, 3}).error().Is(backupkey::ErrCiphertextTooShort));
}

TEST(RepoWireTest, EnvironmentByKind) {
  // One map holds entries for several kinds, two empty values and a name no kind uses, so each
  // call below shows what its kind picks out of it.
  const Credentials creds = {
      {"repo_password", "rp"}, {"aws_access_key_id", "ak"},          {"aws_default_region", ""},
      {"password", ""},        {"known_host", "h ssh-ed25519 AAAA"}, {"extra", "kept out"}};
  // An empty region is passed on for s3, unlike the empty login password for sftp below. The
  // unknown "extra" appears in neither.
  EXPECT_EQ(RepoWire(creds, "s3", "s3:x").Env,
            (std::map<std::string, std::string>{{"AWS_ACCESS_KEY_ID", "ak"}, {"AWS_DEFAULT_REGION", ""}}));
  EXPECT_EQ(RepoWire(creds, "sftp", "sftp:u@h:/r").Env,
            (std::map<std::string, std::string>{{"VESTRION_SFTP_KNOWN_HOST", "h ssh-ed25519 AAAA"}}))
      << "an empty login password is not passed on";
  EXPECT_TRUE(RepoWire(creds, "local", "/r").Env.empty());
  // The repository password travels in its own field, so it is there even for a kind that has no
  // environment.
  EXPECT_EQ(RepoWire(creds, "local", "/r").Password, "rp");
}

}  // namespace
}  // namespace vestrion::api::backups
