#include "agent/groups/cron/cron.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::cron {
namespace {

constexpr uint32_t kUID = 20001;
constexpr gid_t kCrontabGID = 4242;

struct FileState {
  bool Exists = false;
  mode_t Mode = 0;
  uid_t UID = 0;
  gid_t GID = 0;
  ino_t Inode = 0;
  timespec MTime{};
};
FileState StatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & 07777, st.st_uid, st.st_gid, st.st_ino, st.st_mtim};
}

class CronTest : public testing::Test {
 protected:
  Options Opts() {
    return {.CrontabsDir = spool_,
            .LookupUID = [this](const std::string& name) -> base::Result<std::optional<uid_t>> {
              auto it = users_.find(name);
              if (it == users_.end()) return std::optional<uid_t>();
              return std::optional<uid_t>(it->second);
            },
            .LookupGID = [this](const std::string& name) -> base::Result<gid_t> {
              ++gid_lookups_;
              if (!group_exists_) return base::New("no such group");
              EXPECT_EQ(name, "crontab");
              return kCrontabGID;
            }};
  }

  rpc::Response Call(Dispatcher& d, const std::string& method, const std::string& params) {
    return d.Dispatch(base::Context(), rpc::Request{.Method = method, .Params = base::json::RawJson{params}});
  }

  testutil::TempDir dir_;
  std::string spool_ = dir_.Join("spool/crontabs");
  std::map<std::string, uid_t> users_ = {{"site42", kUID}, {"other", kUID + 1}};
  bool group_exists_ = true;
  int gid_lookups_ = 0;
};

TEST_F(CronTest, RenderGoldenBytes) {
  EXPECT_EQ(Render({}).size(), 220U);
  const std::string want =
      "# Managed by Vestrion \xE2\x80\x94 do not edit by hand.\n"
      "# Changes here will be overwritten on the next mutation.\n"
      "SHELL=/opt/vestrion/vestrion-cage-enter\n"
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
      "MAILTO=\"\"\n"
      "\n"
      "# id=7  nightly\n"
      "30 2 * * 1 /usr/bin/php8.3 /home/u20001/cron.php\n"
      "\n"
      "# id=12\n"
      "@daily echo 50% done\n";
  EXPECT_EQ(Render({{.ID = 7,
                     .Schedule = "  30 2 * * 1 ",
                     .Command = "php /home/u20001/cron.php",
                     .Comment = "nightly",
                     .PHPVersion = "8.3"},
                    {.ID = 12, .Schedule = "@daily", .Command = "echo 50% done"}}),
            want);
}

TEST_F(CronTest, NoValueLeavesItsLine) {
  const std::string text = Render({{.ID = 1,
                                    .Schedule = "* * * * *",
                                    .Command = "true\n* * * * * rm -rf ~",
                                    .Comment = "a\nb\r\x01\xff"}});
  EXPECT_NE(text.find("# id=1  ab\x01\xEF\xBF\xBD\n"), std::string::npos) << text;
  EXPECT_NE(text.find("* * * * * true* * * * * rm -rf ~\n"), std::string::npos) << text;
}

TEST_F(CronTest, RewritePHPCommandTable) {
  struct Case {
    std::string_view Command, Version, Want;
  };
  const Case cases[] = {
      {"  php -v ", "8.4", "/usr/bin/php8.4 -v"},
      {"php -v", "", "php -v"},
      {"PHP -v", "8.4", "PHP -v"},
      {"php", "8.3", "/usr/bin/php8.3"},
      {"php\tartisan schedule:run", "8.3", "/usr/bin/php8.3\tartisan schedule:run"},
      {"phpunit", "8.3", "phpunit"},
      {"php8.2 x.php", "8.3", "php8.2 x.php"},
      {"/usr/bin/php x.php", "8.3", "/usr/bin/php x.php"},
      {"   ", "8.3", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RewritePHPCommand(c.Command, c.Version), c.Want) << c.Command;
}

TEST_F(CronTest, ApplyWritesOwnedFileAndUnchangedReapplyWritesNothing) {
  Manager m(Opts());
  const std::vector<Entry> entries = {{.ID = 1, .Schedule = "*/5 * * * *", .Command = "echo hi"}};
  ASSERT_TRUE(m.Apply(kUID, "site42", entries));
  const std::string path = spool_ + "/site42";
  const FileState first = StatOf(path);
  ASSERT_TRUE(first.Exists);
  EXPECT_EQ(first.Mode, 0600U);
  EXPECT_EQ(first.UID, kUID);
  EXPECT_EQ(first.GID, kCrontabGID);
  EXPECT_EQ(*base::ReadFile(path), Render(entries));
  EXPECT_FALSE(StatOf(path + ".vestrion.tmp").Exists);

  // Marks the spool so a touch shows.
  const timespec old_times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, spool_.c_str(), old_times, 0), 0);
  ASSERT_TRUE(m.Apply(kUID, "site42", entries));
  const FileState again = StatOf(path);
  EXPECT_EQ(again.Inode, first.Inode) << "an unchanged text is not rewritten";
  EXPECT_EQ(StatOf(spool_).MTime.tv_sec, 1000) << "nor is the spool touched";

  ASSERT_TRUE(m.Apply(kUID, "site42", {}));
  EXPECT_FALSE(StatOf(path).Exists);
  EXPECT_NE(StatOf(spool_).MTime.tv_sec, 1000);
  EXPECT_TRUE(m.Apply(kUID, "site42", {})) << "a missing crontab is no error";
}

TEST_F(CronTest, InvalidEntryLeavesCrontabAsItWas) {
  Manager m(Opts());
  ASSERT_TRUE(m.Apply(kUID, "site42", {{.ID = 1, .Schedule = "@hourly", .Command = "true"}}));
  const std::string before = *base::ReadFile(spool_ + "/site42");
  auto r = m.Apply(kUID, "site42",
                   {{.ID = 12, .Schedule = "* * * *", .Command = "true"}, {.ID = 13, .Schedule = "@daily"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().str().starts_with("cron: entry 0 (id=12) invalid schedule: ")) << r.error().str();
  r = m.Apply(kUID, "site42",
              {{.ID = 1, .Schedule = "@hourly", .Command = "true"}, {.ID = 13, .Schedule = "@daily"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().str().starts_with("cron: entry 1 (id=13) invalid command: ")) << r.error().str();
  EXPECT_EQ(*base::ReadFile(spool_ + "/site42"), before);
}

// A name joined to the spool path decides which file root writes, reads or deletes, and a
// crontab named after another user runs as that user.
TEST_F(CronTest, UserNameTable) {
  users_["root"] = 0;
  ASSERT_TRUE(base::MkdirAll(spool_, 0730));
  ASSERT_TRUE(base::WriteFileAtomic(dir_.Join("spool/x"), "outside"));
  ASSERT_TRUE(base::WriteFileAtomic(spool_ + "/other", "other's"));
  Manager m(Opts());
  const std::vector<Entry> one = {{.ID = 1, .Schedule = "@daily", .Command = "true"}};
  struct Case {
    std::string Name;
    bool ApplyOK, ClearOK, ReadOK;
  };
  const Case cases[] = {
      {"../x", false, false, false},   {"a/b", false, false, false},  {".", false, false, false},
      {"Site42", false, false, false}, {"other", false, false, true}, {"root", false, false, true},
      {"ghost", false, true, true},    {"site42", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(m.Apply(kUID, c.Name, one)), c.ApplyOK) << c.Name;
    EXPECT_EQ(static_cast<bool>(m.Clear(kUID, c.Name)), c.ClearOK) << c.Name;
    EXPECT_EQ(static_cast<bool>(m.Read(c.Name)), c.ReadOK) << c.Name;
  }
  EXPECT_EQ(*base::ReadFile(dir_.Join("spool/x")), "outside");
  EXPECT_EQ(*base::ReadFile(spool_ + "/other"), "other's");
  EXPECT_FALSE(StatOf(spool_ + "/root").Exists);
}

TEST_F(CronTest, MissingCrontabGroupFailsEveryWriteUntilRestart) {
  Manager m(Opts());
  const std::vector<Entry> a = {{.ID = 1, .Schedule = "@daily", .Command = "true"}};
  group_exists_ = true;
  {
    Manager writer(Opts());
    ASSERT_TRUE(writer.Apply(kUID, "site42", a));
  }
  group_exists_ = false;
  gid_lookups_ = 0;
  EXPECT_TRUE(m.Apply(kUID, "site42", a)) << "an unchanged text needs no group";
  const std::vector<Entry> b = {{.ID = 2, .Schedule = "@daily", .Command = "false"}};
  for (int i = 0; i < 2; ++i) {
    auto r = m.Apply(kUID, "site42", b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().str(), "cron: lookup group \"crontab\": no such group");
  }
  group_exists_ = true;
  EXPECT_FALSE(m.Apply(kUID, "site42", b)) << "the outcome is kept";
  EXPECT_EQ(gid_lookups_, 1);
  EXPECT_EQ(*base::ReadFile(spool_ + "/site42"), Render(a));
}

TEST_F(CronTest, PlantedTempLinkIsNotFollowed) {
  Manager m(Opts());
  ASSERT_TRUE(base::MkdirAll(spool_, 0730));
  const std::string victim = dir_.Join("victim");
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep"));
  ASSERT_EQ(::symlink(victim.c_str(), (spool_ + "/site42.vestrion.tmp").c_str()), 0);
  ASSERT_TRUE(m.Apply(kUID, "site42", {{.ID = 1, .Schedule = "@daily", .Command = "true"}}));
  EXPECT_EQ(*base::ReadFile(victim), "keep");
  EXPECT_EQ(StatOf(victim).UID, 0U);
}

TEST_F(CronTest, RemoveOwnedByTakesOnlyTheAccountsCrontabs) {
  Manager m(Opts());
  ASSERT_TRUE(m.Apply(kUID, "site42", {{.ID = 1, .Schedule = "@daily", .Command = "true"}}));
  ASSERT_TRUE(m.Apply(kUID + 1, "other", {{.ID = 2, .Schedule = "@daily", .Command = "true"}}));
  ASSERT_TRUE(m.RemoveOwnedBy(kUID));
  EXPECT_FALSE(StatOf(spool_ + "/site42").Exists);
  EXPECT_TRUE(StatOf(spool_ + "/other").Exists);
  EXPECT_FALSE(m.RemoveOwnedBy(0));
}

TEST_F(CronTest, MethodsThroughTheDispatcher) {
  Handlers h(base::Logger::Discard(), Opts());
  Dispatcher d(std::nullopt);
  h.Register(d);
  struct Case {
    std::string Method, Params, Want;  // Want: error text, or the result when it starts with "{"
  };
  const Case cases[] = {
      {"CronApply", R"({"uid":0,"username":"site42","entries":[]})", "cron.apply: uid + username required"},
      {"CronApply", R"({"uid":20001,"username":"","entries":[]})", "cron.apply: uid + username required"},
      {"CronApply", R"({"uid":"x"})", "cron.apply: bad params: "},
      {"CronApply", R"({"uid":20001,"username":"site42","entries":[]})", R"({"bytes":220,"changed":true})"},
      {"CronApply",
       R"({"uid":20001,"username":"site42","entries":[{"id":3,"schedule":"@daily","command":"true"}]})",
       R"({"bytes":240,"changed":true})"},
      {"CronRead", R"({"username":"site42"})", R"({"body":")"},
      {"CronRead", R"({"username":""})", "cron.read: username required"},
      {"CronClear", R"({"uid":0,"username":""})", "cron.clear: username required"},
      {"CronClear", R"({"uid":20001,"username":"site42"})", "{}"},
      {"CronRead", R"({"username":"site42"})", R"({"body":""})"},
  };
  for (const Case& c : cases) {
    const rpc::Response r = Call(d, c.Method, c.Params);
    const std::string got = r.Error ? r.Error->Message : r.Result.Text;
    EXPECT_TRUE(got.starts_with(c.Want)) << c.Method << " " << c.Params << " -> " << got;
  }
}

}  // namespace
}  // namespace vestrion::agent::cron
