// The 23 methods through the group's registration, over fake managers: the checks, the
// names they form, the answers and the errors. The managers themselves have their own tests.
#include "agent/groups/databases/databases.h"

#include <gtest/gtest.h>

#include <functional>

#include "pkg/base/json_codec.h"
#include "pkg/rpc/catalogue.h"

namespace vestrion::agent::databases {
namespace {

using Calls = std::vector<std::string>;

// Writes the limits as connections/queries/group so that one string in the call list pins down the
// three fields and their order. Limits of 10, 5000 and rg_normal read "10/5000/rg_normal"; limits
// left out of a request read "0/0/", with nothing after the second slash.
std::string LimitsText(const mariadb::Limits& l) {
  return std::to_string(l.MaxUserConnections) + "/" + std::to_string(l.MaxQueriesPerHour) + "/" +
         l.ResourceGroup;
}

// Each fake notes its calls in one shared list and fails every call while Fail is set.
class FakeMariaDB final : public mariadb::Admin {
 public:
  // Keeps a reference to the list, so the list must be constructed before the fake and outlive it.
  explicit FakeMariaDB(Calls& calls) : calls_(calls) {}

  base::Result<bool> EnsureInstalled(const base::Context& /*ctx*/) override {
    return Note<bool>("mariadb.EnsureInstalled", Already);
  }
  // Answers by WatcherFail alone and ignores Fail. A test can thus let the installation succeed
  // and have just the watcher step fail, which the handler treats differently from a failed
  // installation.
  base::Result<std::string> EnsureWatcherUser(const base::Context& /*ctx*/) override {
    calls_.push_back("mariadb.EnsureWatcherUser");
    if (WatcherFail) return WatcherFail;
    return std::string("vestrion_watcher:0a1b@unix(/run/mysqld/mysqld.sock)/");
  }
  // The status has no room for an error, so Fail has no effect here; a test shapes the answer
  // through StatusAnswer.
  mariadb::Status GetStatus(const base::Context& /*ctx*/) override {
    calls_.push_back("mariadb.GetStatus");
    return StatusAnswer;
  }
  base::Result<void> CreateUser(const base::Context& /*ctx*/, const std::string& name,
                                const std::string& password, const mariadb::Limits& limits) override {
    // The password goes into the note in clear so that a test can see it reach the manager
    // unchanged. The notes live in the call list, apart from the log sink that the password test
    // searches.
    return Note("mariadb.CreateUser " + name + " " + password + " " + LimitsText(limits));
  }
  base::Result<void> SetUserPassword(const base::Context& /*ctx*/, const std::string& name,
                                     const std::string& password) override {
    return Note("mariadb.SetUserPassword " + name + " " + password);
  }
  base::Result<void> SetUserLimits(const base::Context& /*ctx*/, const std::string& name,
                                   const mariadb::Limits& limits) override {
    return Note("mariadb.SetUserLimits " + name + " " + LimitsText(limits));
  }
  base::Result<void> DropUser(const base::Context& /*ctx*/, const std::string& name) override {
    return Note("mariadb.DropUser " + name);
  }
  base::Result<void> CreateDatabase(const base::Context& /*ctx*/, const std::string& db,
                                    const std::string& owner) override {
    return Note("mariadb.CreateDatabase " + db + " " + owner);
  }
  base::Result<void> DropDatabase(const base::Context& /*ctx*/, const std::string& db) override {
    return Note("mariadb.DropDatabase " + db);
  }
  base::Result<std::vector<std::string>> ListDatabases(const base::Context& /*ctx*/,
                                                       const std::string& prefix) override {
    // The canned list is answered whatever the prefix is; that the handler asked for the right
    // prefix shows in the note alone.
    return Note<std::vector<std::string>>("mariadb.ListDatabases " + prefix, Databases);
  }
  base::Result<void> GrantPrivileges(const base::Context& /*ctx*/, const std::string& user,
                                     const std::string& db, const std::string& privileges) override {
    // The brackets keep empty privileges visible: they read "[]" at the end of the note, where
    // bare text would leave just a trailing space.
    return Note("mariadb.GrantPrivileges " + user + " " + db + " [" + privileges + "]");
  }
  base::Result<void> RevokePrivileges(const base::Context& /*ctx*/, const std::string& user,
                                      const std::string& db) override {
    return Note("mariadb.RevokePrivileges " + user + " " + db);
  }
  base::Result<int> SetAccountLocked(const base::Context& /*ctx*/, const mariadb::AccountNames& account,
                                     bool locked) override {
    // The answered 2 is an arbitrary success value; the table expects "{}" from SetDBUserLocked,
    // so the count does not reach the caller.
    return Note<int>("mariadb.SetAccountLocked " + account.User + " " + account.Prefix + " " +
                         (locked ? "lock" : "unlock"),
                     2);
  }
  base::Result<void> RemoveAccount(const base::Context& /*ctx*/,
                                   const mariadb::AccountNames& account) override {
    return Note("mariadb.RemoveAccount " + account.User + " " + account.Prefix);
  }

  // Puts back each settable field, so that one table row's Setup cannot leak into the next. A
  // field added below needs a line here too. The call list is shared with the other fakes and is
  // cleared by the test itself.
  void Reset() {
    Fail = {};
    WatcherFail = {};
    Already = true;
    Databases.clear();
    StatusAnswer = {};
  }

  // A default-constructed error tests as false, which means that calls succeed; assigning {}
  // returns the fake to that state.
  base::Error Fail;
  base::Error WatcherFail;
  bool Already = true;
  std::vector<std::string> Databases;
  mariadb::Status StatusAnswer;

 private:
  // Records the call before looking at Fail, so a failing call still appears in the list. The
  // tests rely on this to tell a manager that refused from a handler check that stopped the
  // request before any manager was reached.
  base::Result<void> Note(std::string call) {
    calls_.push_back(std::move(call));
    if (Fail) return Fail;
    return {};
  }
  // The same order for calls that answer a value: the note is kept either way, and the value is
  // dropped when Fail is set.
  template <typename T>
  base::Result<T> Note(std::string call, T value) {
    calls_.push_back(std::move(call));
    if (Fail) return Fail;
    return value;
  }
  Calls& calls_;
};

class FakePhpMyAdmin final : public phpmyadmin::Admin {
 public:
  explicit FakePhpMyAdmin(Calls& calls) : calls_(calls) {}
  // The brackets show an empty host as "[]". The host is noted as it arrived, while the answered
  // URL falls back to localhost, so the table can check that the handler passes an absent hostname
  // on as empty.
  base::Result<std::string> Install(const base::Context& /*ctx*/, const std::string& host) override {
    calls_.push_back("pma.Install [" + host + "]");
    if (Fail) return Fail;
    return "https://" + (host.empty() ? std::string("localhost") : host) + "/phpmyadmin";
  }
  base::Result<void> Remove(const base::Context& /*ctx*/) override {
    calls_.push_back("pma.Remove");
    if (Fail) return Fail;
    return {};
  }
  // Reports Present and pays no heed to Fail, so a failing InstallPhpMyAdmin case still gets past
  // the state check and reaches Install. Install does not change Present either; the state is
  // whatever the test set.
  phpmyadmin::Installed IsInstalled(const base::Context& /*ctx*/) override {
    calls_.push_back("pma.IsInstalled");
    if (!Present) return {};
    return {.Present = true, .URLPath = "/phpmyadmin"};
  }
  // Stands in for a token store by trying the handler's predicate on a fixed set of names and
  // noting those it accepts. The predicate itself cannot be compared, so the accepted names are
  // what the test checks.
  base::Result<int> RemoveTokensOf(const std::function<bool(std::string_view user)>& match) override {
    std::string matched;
    // For uid 20000 the names probe both edges of the match: u20000 and u20000_app belong to the
    // account, while u200001 and u200000_app merely begin with the same digits, u2000 is a shorter
    // uid and root has none. A plain prefix test on "u20000" would wrongly accept four of the six.
    for (const std::string_view user : {"u20000", "u20000_app", "u200001", "u2000", "u200000_app", "root"}) {
      if (match(user)) matched += " " + std::string(user);
    }
    calls_.push_back("pma.RemoveTokensOf" + matched);
    if (Fail) return Fail;
    return 1;
  }
  base::Error Fail;
  bool Present = false;

 private:
  Calls& calls_;
};

class FakeMongoDB final : public mongodb::Admin {
 public:
  explicit FakeMongoDB(Calls& calls) : calls_(calls) {}
  base::Result<bool> Install(const base::Context& /*ctx*/) override {
    calls_.push_back("mongo.Install");
    if (Fail) return Fail;
    // False means that MongoDB was not there before, which the handler answers as
    // "already_installed":false.
    return false;
  }
  base::Result<void> CreateUser(const base::Context& /*ctx*/, const std::string& user,
                                const std::string& password, const std::string& db) override {
    return Note("mongo.CreateUser " + user + " " + password + " " + db);
  }
  base::Result<void> DropUser(const base::Context& /*ctx*/, const std::string& user,
                              const std::string& db) override {
    return Note("mongo.DropUser " + user + " " + db);
  }
  base::Result<void> SetPassword(const base::Context& /*ctx*/, const std::string& user,
                                 const std::string& password, const std::string& db) override {
    return Note("mongo.SetPassword " + user + " " + password + " " + db);
  }
  mongodb::Status GetStatus(const base::Context& /*ctx*/) override {
    calls_.push_back("mongo.GetStatus");
    // The empty version makes the handler leave the "version" key out, so MongoStatus is expected
    // to answer just the two flags.
    return {.Installed = true, .Running = false, .Version = ""};
  }
  base::Result<void> RemoveAccount(const base::Context& /*ctx*/, const std::string& user,
                                   const std::string& db) override {
    return Note("mongo.RemoveAccount " + user + " " + db);
  }
  base::Error Fail;

 private:
  base::Result<void> Note(std::string call) {
    calls_.push_back(std::move(call));
    if (Fail) return Fail;
    return {};
  }
  Calls& calls_;
};

// Joins real handlers and a real dispatcher to the fakes: Call sends a request through the
// dispatcher, the handler checks it and calls a fake, and the fake notes the call in calls_. Tests
// then compare the answer and the notes. GoogleTest builds a new fixture for each TEST_F, but
// calls within one test share its state, so a test that goes through several scenarios must clear
// calls_ and the failures itself.
class DatabaseHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { handlers_.Register(d_); }

  // Call sends params (nullopt: none) to the method as a request does; the answer's result,
  // or "error: " and the error's message.
  std::string Call(std::string_view method, std::optional<std::string> params) {
    rpc::Request req;
    req.ID = 1;
    req.Method = std::string(method);
    if (params) req.Params.Text = *params;
    const rpc::Response resp = d_.Dispatch(ctx_, req);
    if (resp.Error) {
      // Each error seen through Call must carry this code, so a row fails if the code is different
      // even when its message matches. EXPECT is used because the ASSERT macros return without a
      // value and cannot stand in a function that answers a string.
      EXPECT_EQ(resp.Error->Code, "handler_error") << method;
      return "error: " + resp.Error->Message;
    }
    return resp.Result.Text;
  }
  std::string LogText() const {
    std::string all;
    for (const std::string& l : sink_->Lines()) all += l + "\n";
    return all;
  }

  // The order of these members matters, as they are initialised from top to bottom: the fakes bind
  // to calls_, and handlers_ is built from the fakes and the sink. Moving handlers_ above them
  // would hand it objects that do not exist yet.
  Calls calls_;
  FakeMariaDB mariadb_{calls_};
  FakePhpMyAdmin pma_{calls_};
  FakeMongoDB mongo_{calls_};
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  Handlers handlers_{
      Deps{.Logger = base::Logger(sink_), .MariaDB = mariadb_, .PhpMyAdmin = pma_, .MongoDB = mongo_}};
  Dispatcher d_{std::nullopt};
  base::Context ctx_;
};

// Takes the expected names from the catalogue and compares them in catalogue order, so a method
// that is missing, extra or registered out of order fails the test.
TEST_F(DatabaseHandlersTest, TheGroupServesTheCataloguesDatabaseMethods) {
  std::vector<std::string> want;
  for (const rpc::MethodInfo& m : rpc::kMethods) {
    if (m.Group == rpc::group::Databases::kName) want.emplace_back(m.Name);
  }
  // Fixes the size as well, so that a filter that matched nothing could not agree with a group
  // that registered nothing. Adding a database method to the catalogue means changing this number.
  EXPECT_EQ(want.size(), 23U);
  EXPECT_EQ(d_.Methods(), want);
}

// Runs each row as one request and compares the answer as exact text, so the order of JSON keys
// counts. The call list is compared too: an empty one shows that a check refused the request
// before a manager was touched.
TEST_F(DatabaseHandlersTest, MethodTable) {
  const base::Error boom = base::New("mariadb: create user u20000: Error 1045: no");
  struct Case {
    std::string Method;
    std::optional<std::string> Params;
    std::string Want;  // the result's JSON, or "error: <message>"
    Calls WantCalls;
    // Runs after the fakes are reset and just before the request, so a row names only what differs
    // from the defaults. Rows without it use the fakes as reset.
    std::function<void()> Setup = nullptr;
  };
  // The rows show how names come from the uid: 20000 gives the user u20000, the prefix u20000_
  // and, with the name blog, the database u20000_blog. The long-name row sits on the limit: the
  // pattern allows 1 + 47 = 48 characters, and "a" followed by 48 times "b" has 49. The third
  // SetDBUserLocked row wraps ErrNotInService and still expects success, so the handler must find
  // that error through the wrapping.
  const std::vector<Case> cases = {
      // 1 InstallMariaDB: ignores its params; the watcher's DSN when it could be made.
      {"InstallMariaDB",
       "not json",
       R"({"already_installed":true,"watcher_dsn":"vestrion_watcher:0a1b@unix(/run/mysqld/mysqld.sock)/"})",
       {"mariadb.EnsureInstalled", "mariadb.EnsureWatcherUser"}},
      {"InstallMariaDB",
       std::nullopt,
       R"({"already_installed":false})",
       {"mariadb.EnsureInstalled", "mariadb.EnsureWatcherUser"},
       [&] {
         mariadb_.Already = false;
         // A watcher that could not be made does not fail the installation: the answer stays a
         // success and just lacks watcher_dsn.
         mariadb_.WatcherFail = base::New("mariadb: grant watcher CONNECTION ADMIN: Error 1064");
       }},
      {"InstallMariaDB",
       "{}",
       "error: install_mariadb: mariadb: apt-get install: exit status 100",
       {"mariadb.EnsureInstalled"},
       [&] { mariadb_.Fail = base::New("mariadb: apt-get install: exit status 100"); }},
      // 2 CreateDBUser
      {"CreateDBUser",
       R"({"uid":20000,"password":"pw","max_user_connections":10,"max_queries_per_hour":5000,"resource_group":"rg_normal"})",
       R"({"username":"u20000"})",
       {"mariadb.CreateUser u20000 pw 10/5000/rg_normal"}},
      {"CreateDBUser",
       R"({"uid":0,"password":"pw"})",
       "error: create_db_user: uid and password are required",
       {}},
      {"CreateDBUser", R"({"uid":20000})", "error: create_db_user: uid and password are required", {}},
      {"CreateDBUser",
       R"({"uid":20000,"password":"pw"})",
       "error: create_db_user: mariadb: create user u20000: Error 1045: no",
       {"mariadb.CreateUser u20000 pw 0/0/"},
       [&] { mariadb_.Fail = boom; }},
      // 3 SetDBUserPassword
      {"SetDBUserPassword",
       R"({"uid":20000,"password":"new"})",
       "{}",
       {"mariadb.SetUserPassword u20000 new"}},
      {"SetDBUserPassword",
       R"({"uid":20000,"password":""})",
       "error: set_db_user_password: uid and password are required",
       {}},
      // 4 SetDBUserLimits: the uid alone is required.
      {"SetDBUserLimits", R"({"uid":20000})", "{}", {"mariadb.SetUserLimits u20000 0/0/"}},
      {"SetDBUserLimits", R"({"max_user_connections":3})", "error: set_db_user_limits: uid is required", {}},
      // 5 DropDBUser
      {"DropDBUser", R"({"uid":20000})", "{}", {"mariadb.DropUser u20000"}},
      {"DropDBUser", "{}", "error: drop_db_user: uid is required", {}},
      // 6 SetDBUserLocked: every user of the account.
      {"SetDBUserLocked",
       R"({"uid":20000,"locked":true})",
       "{}",
       {"mariadb.SetAccountLocked u20000 u20000_ lock"}},
      {"SetDBUserLocked",
       R"({"uid":20000,"locked":false})",
       "{}",
       {"mariadb.SetAccountLocked u20000 u20000_ unlock"}},
      {"SetDBUserLocked",
       R"({"uid":20000,"locked":true})",
       "{}",
       {"mariadb.SetAccountLocked u20000 u20000_ lock"},
       [&] { mariadb_.Fail = base::Errorf("x: %w", mariadb::ErrNotInService); }},
      {"SetDBUserLocked", R"({"locked":true})", "error: set_db_user_locked: uid is required", {}},
      // 7 CreateDatabase: the name is validated before the full name is formed.
      {"CreateDatabase",
       R"({"uid":20000,"name":"blog"})",
       R"({"full_name":"u20000_blog"})",
       {"mariadb.CreateDatabase u20000_blog u20000"}},
      {"CreateDatabase", R"({"uid":20000})", "error: create_database: uid and name are required", {}},
      {"CreateDatabase",
       R"({"uid":20000,"name":"Blog"})",
       R"(error: create_database: database name "Blog" must match ^[a-z][a-z0-9_]{0,47}$)",
       {}},
      {"CreateDatabase",
       R"({"uid":20000,"name":"1blog"})",
       R"(error: create_database: database name "1blog" must match ^[a-z][a-z0-9_]{0,47}$)",
       {}},
      {"CreateDatabase",
       R"({"uid":20000,"name":"a)" + std::string(48, 'b') + R"("})",
       R"(error: create_database: database name "a)" + std::string(48, 'b') +
           R"(" must match ^[a-z][a-z0-9_]{0,47}$)",
       {}},
      // 8 DropDatabase: the name is not validated.
      {"DropDatabase", R"({"uid":20000,"name":"Old-Name"})", "{}", {"mariadb.DropDatabase u20000_Old-Name"}},
      {"DropDatabase", R"({"name":"blog"})", "error: drop_database: uid and name are required", {}},
      // 9 ListUserDatabases: none is null.
      {"ListUserDatabases", R"({"uid":20000})", R"({"databases":null})", {"mariadb.ListDatabases u20000_"}},
      {"ListUserDatabases",
       R"({"uid":20000})",
       R"({"databases":["u20000_blog","u20000_shop"]})",
       {"mariadb.ListDatabases u20000_"},
       [&] {
         mariadb_.Databases = {"u20000_blog", "u20000_shop"};
       }},
      {"ListUserDatabases", "{}", "error: list_user_databases: uid is required", {}},
      // 10 DBStatus: never fails; no version left out.
      {"DBStatus", std::nullopt, R"({"installed":false,"running":false})", {"mariadb.GetStatus"}},
      {"DBStatus",
       "[1]",
       R"({"installed":true,"running":true,"version":"10.11.6-MariaDB"})",
       {"mariadb.GetStatus"},
       [&] { mariadb_.StatusAnswer = {.Installed = true, .Running = true, .Version = "10.11.6-MariaDB"}; }},
      // 11-13 named users
      {"CreateDBUserNamed",
       R"({"username":"u20000_app","password":"pw","max_user_connections":1,"max_queries_per_hour":2})",
       "{}",
       {"mariadb.CreateUser u20000_app pw 1/2/"}},
      {"CreateDBUserNamed",
       R"({"username":"u20000_app"})",
       "error: create_db_user_named: username and password are required",
       {}},
      {"DropDBUserNamed", R"({"username":"u20000_app"})", "{}", {"mariadb.DropUser u20000_app"}},
      {"DropDBUserNamed", "{}", "error: drop_db_user_named: username is required", {}},
      {"SetDBUserNamedPassword",
       R"({"username":"u20000_app","password":"x"})",
       "{}",
       {"mariadb.SetUserPassword u20000_app x"}},
      {"SetDBUserNamedPassword",
       R"({"password":"x"})",
       "error: set_db_user_named_password: username and password are required",
       {}},
      // 14-15 grants: empty privileges are passed on (all privileges).
      {"GrantDBPrivileges",
       R"({"username":"u20000_app","db_name":"u20000_blog","privileges":""})",
       "{}",
       {"mariadb.GrantPrivileges u20000_app u20000_blog []"}},
      {"GrantDBPrivileges",
       R"({"username":"u20000_app","privileges":"SELECT"})",
       "error: grant_db_privileges: username and db_name are required",
       {}},
      {"RevokeDBPrivileges",
       R"({"username":"u20000_app","db_name":"u20000_blog"})",
       "{}",
       {"mariadb.RevokePrivileges u20000_app u20000_blog"}},
      {"RevokeDBPrivileges",
       R"({"db_name":"u20000_blog"})",
       "error: revoke_db_privileges: username and db_name are required",
       {}},
      // 16-18 phpMyAdmin: the state before the install is the answer's.
      {"InstallPhpMyAdmin",
       R"({"server_hostname":"panel.example.com"})",
       R"({"already_installed":false,"url":"https://panel.example.com/phpmyadmin"})",
       {"pma.IsInstalled", "pma.Install [panel.example.com]"}},
      {"InstallPhpMyAdmin",
       "{}",
       R"({"already_installed":true,"url":"https://localhost/phpmyadmin"})",
       {"pma.IsInstalled", "pma.Install []"},
       [&] { pma_.Present = true; }},
      {"InstallPhpMyAdmin",
       "{}",
       "error: install_phpmyadmin: phpmyadmin: write snippet: no space",
       {"pma.IsInstalled", "pma.Install []"},
       [&] { pma_.Fail = base::New("phpmyadmin: write snippet: no space"); }},
      {"RemovePhpMyAdmin", std::nullopt, "{}", {"pma.Remove"}},
      {"PhpMyAdminStatus", std::nullopt, R"({"installed":false})", {"pma.IsInstalled"}},
      {"PhpMyAdminStatus",
       "{}",
       R"({"installed":true,"url":"/phpmyadmin"})",
       {"pma.IsInstalled"},
       [&] { pma_.Present = true; }},
      // 19-23 MongoDB
      {"InstallMongoDB", std::nullopt, R"({"already_installed":false})", {"mongo.Install"}},
      {"InstallMongoDB",
       std::nullopt,
       "error: install_mongodb: mongodb: MongoDB installs on Ubuntu only; this host runs debian bookworm",
       {"mongo.Install"},
       [&] {
         mongo_.Fail = base::New("mongodb: MongoDB installs on Ubuntu only; this host runs debian bookworm");
       }},
      {"CreateMongoDB",
       R"({"uid":20000,"password":"pw"})",
       R"({"db_name":"u20000","username":"u20000"})",
       {"mongo.CreateUser u20000 pw u20000"}},
      {"CreateMongoDB", R"({"uid":20000})", "error: create_mongodb: uid and password are required", {}},
      {"DropMongoDB", R"({"uid":20000})", "{}", {"mongo.DropUser u20000 u20000"}},
      {"DropMongoDB", "{}", "error: drop_mongodb: uid is required", {}},
      {"SetMongoPassword",
       R"({"uid":20000,"password":"pw2"})",
       "{}",
       {"mongo.SetPassword u20000 pw2 u20000"}},
      {"SetMongoPassword",
       R"({"uid":20000,"password":""})",
       "error: set_mongo_password: uid and password are required",
       {}},
      {"MongoStatus", std::nullopt, R"({"installed":true,"running":false})", {"mongo.GetStatus"}},
  };
  for (const Case& c : cases) {
    // The clearing must come before Setup, or it would wipe what the row has just arranged. The
    // phpMyAdmin and MongoDB fakes have no Reset, so their fields are put back one by one; a new
    // field there needs a line here.
    calls_.clear();
    mariadb_.Reset();
    pma_.Fail = {};
    pma_.Present = false;
    mongo_.Fail = {};
    if (c.Setup) c.Setup();
    // Several rows share a method, so the label adds the params to show which row failed.
    const std::string label = c.Method + " " + c.Params.value_or("<none>");
    EXPECT_EQ(Call(c.Method, c.Params), c.Want) << label;
    EXPECT_EQ(calls_, c.WantCalls) << label;
  }
}

// Goes through the group's methods without params and sorts them by their answer: those that
// decode params must complain, and the six named below must not. A new method that ignores its
// params has to join that list.
TEST_F(DatabaseHandlersTest, ParamsThatDoNotDecodeReachNoManager) {
  for (const rpc::MethodInfo& m : rpc::kMethods) {
    if (m.Group != rpc::group::Databases::kName) continue;
    const std::string got = Call(m.Name, std::nullopt);
    const bool takes_params = got.starts_with("error: ") && got.find(": bad params: ") != std::string::npos;
    const bool ignores = m.Name == "InstallMariaDB" || m.Name == "DBStatus" || m.Name == "RemovePhpMyAdmin" ||
                         m.Name == "PhpMyAdminStatus" || m.Name == "InstallMongoDB" ||
                         m.Name == "MongoStatus";
    EXPECT_EQ(takes_params, !ignores) << m.Name << ": " << got;
  }
  // The six methods that ignore their params did reach the managers in the loop. Without this
  // clearing their notes would fail the emptiness check at the end, which is about the two
  // requests below.
  calls_.clear();
  EXPECT_TRUE(Call("CreateDBUser", "").starts_with("error: create_db_user: bad params: "));
  // Valid JSON with a number where a string belongs counts as bad params too, not as a missing
  // username.
  EXPECT_TRUE(
      Call("GrantDBPrivileges", R"({"username":7})").starts_with("error: grant_db_privileges: bad params: "));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(DatabaseHandlersTest, PasswordsStayOutOfTheLog) {
  // Makes InstallMariaDB take the path that logs a problem, which gives the log a line to look for
  // below.
  mariadb_.WatcherFail = base::New("mariadb: grant watcher SUPER: Error 1045");
  Call("InstallMariaDB", "{}");
  Call("CreateDBUser", R"({"uid":20000,"password":"Secret-One"})");
  Call("CreateDBUserNamed", R"({"username":"u20000_app","password":"Secret-Two"})");
  Call("SetDBUserNamedPassword", R"({"username":"u20000_app","password":"Secret-Three"})");
  Call("CreateMongoDB", R"({"uid":20000,"password":"Secret-Four"})");
  const std::string log = LogText();
  // The four passwords share the prefix "Secret-", so one search covers them. The two searches
  // after it prove that the handlers' lines do arrive in this sink; otherwise an empty log would
  // pass.
  EXPECT_EQ(log.find("Secret-"), std::string::npos) << log;
  EXPECT_NE(log.find("ensure watcher user"), std::string::npos) << log;
  EXPECT_NE(log.find("db user created"), std::string::npos) << log;
}

TEST_F(DatabaseHandlersTest, AccountRemovalTakesEveryStoreOfTheAccount) {
  // The list compared below also fixes the order of the steps: MariaDB, then MongoDB, then the
  // phpMyAdmin tokens. MariaDB gets the prefix with its underscore, while MongoDB gets u20000 as
  // both user and database.
  ASSERT_TRUE(handlers_.RemoveAccountData(ctx_, 20000));
  // The tokens of the account's users go, not those of an account whose uid starts alike.
  EXPECT_EQ(calls_, (Calls{"mariadb.RemoveAccount u20000 u20000_", "mongo.RemoveAccount u20000 u20000",
                           "pma.RemoveTokensOf u20000 u20000_app"}));

  // A host without MariaDB holds nothing of the account there.
  calls_.clear();
  // The sentinel is wrapped on purpose: the handler must recognise it inside another error, not
  // just by direct comparison.
  mariadb_.Fail = base::Errorf("x: %w", mariadb::ErrNotInService);
  EXPECT_TRUE(handlers_.RemoveAccountData(ctx_, 20000));

  // Every step runs whatever the others did; the failures are answered together.
  calls_.clear();
  // Replaces the error set above, so this time MariaDB's failure is a real one. The phpMyAdmin
  // fake is left to succeed and therefore adds no line to the joined message.
  mariadb_.Fail = base::New("mariadb: drop user u20000: Error 2013: lost");
  mongo_.Fail = base::New("mongodb: drop db u20000: exit status 1");
  auto r = handlers_.RemoveAccountData(ctx_, 20000);
  // Stops the test here on an unexpected success, since the next check reads an error that would
  // not be there.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "remove databases: mariadb: drop user u20000: Error 2013: lost\n"
            "remove databases: mongodb: drop db u20000: exit status 1");
  // Two failures and three calls: the token removal still ran after both stores before it had
  // failed.
  EXPECT_EQ(calls_.size(), 3U);
}

}  // namespace
}  // namespace vestrion::agent::databases
