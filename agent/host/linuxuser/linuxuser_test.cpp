/*
 * Checks how the user manager turns exit codes and output of id, getent, useradd and userdel into
 * results. Scripted runs compare the exact error text, the sentinel errors and the number of
 * commands started, so an extra or skipped command fails a case even when the result is right. The
 * last test runs the real tools as root and reads the outcome back through the C library's passwd
 * functions.
 */
#include "agent/host/linuxuser/linuxuser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/testutil/fake_runner.h"

namespace vestrion::agent::linuxuser {
namespace {

using testutil::FakeRunner;

TEST(LinuxUserTest, EnsureCreatesMissingUserWithFixedArguments) {
  FakeRunner runner;
  // Exit status 1 from id is read as "no such user", which lets the claim go on to the uid
  // lookups.
  runner.On("id -u shop", {.Err = "id: 'shop': no such user", .ExitCode = 1});
  // One reply serves both getent lookups, passwd and group; exit status 2 is getent's code for a
  // key that is not found.
  runner.On("getent", {.ExitCode = 2});
  ASSERT_TRUE(Manager(runner).EnsureUser(base::Context(), "shop", 20001));
  // The order matters: name, uid and gid are all checked before useradd, so a refusal leaves the
  // host unchanged.
  ASSERT_EQ(runner.CallLines(),
            (std::vector<std::string>{"id -u shop", "getent passwd 20001", "getent group 20001",
                                      "useradd -M -u 20001 -d /home/u20001 -s /bin/bash "
                                      "-c vestrion-managed shop"}));
  // The joined line above cannot show where one argument ends and the next begins; comparing Argv
  // proves that each option and value is a separate argument.
  EXPECT_EQ(runner.Calls()[3].Argv,
            (std::vector<std::string>{"useradd", "-M", "-u", "20001", "-d", "/home/u20001", "-s", "/bin/bash",
                                      "-c", "vestrion-managed", "shop"}));
}

TEST(LinuxUserTest, EnsureOutcomes) {
  struct Case {
    std::string Name;
    std::vector<std::pair<std::string, FakeRunner::Reply>> Replies;  // Once, in order
    std::string WantErr;                                             // empty: success
    bool Conflict = false;
    // Commands run in total. A full creation takes 4 (id, getent passwd, getent group, useradd); a
    // lost race adds a second id to see which uid won, making 5; a refusal by name stops at 1.
    size_t Calls;
    bool Taken = false;  // the uid is another's: the panel may try the next one
  };
  // ErrUIDTaken's own text comes first and the detail of the particular clash follows it.
  const std::string taken = "linuxuser: uid held by another user: ";
  const std::vector<Case> cases = {
      {"same uid exists: nothing to do", {{"id", {.Out = "20001\n"}}}, "", false, 1},
      {"other uid",
       {{"id", {.Out = "1001\n"}}},
       "linuxuser: username exists with conflicting uid: shop has uid 1001, want 20001",
       true,
       1},
      {"id cannot start",
       {{"id", {.StartError = base::New("exec: \"id\": executable file not found in $PATH")}}},
       "linuxuser: id shop: exec: \"id\": executable file not found in $PATH",
       false,
       1},
      {"id odd exit", {{"id", {.ExitCode = 2}}}, "linuxuser: id shop: exit status 2", false, 1},
      {"id garbage", {{"id", {.Out = "abc\n"}}}, "linuxuser: parse uid \"abc\": invalid syntax", false, 1},
      {"lost race, same uid",
       {{"id", {.ExitCode = 1}}, {"useradd", {.ExitCode = 9}}, {"id", {.Out = "20001"}}},
       "",
       false,
       5},
      {"lost race, other uid",
       {{"id", {.ExitCode = 1}}, {"useradd", {.ExitCode = 9}}, {"id", {.Out = "20002"}}},
       "linuxuser: username exists with conflicting uid: shop already exists",
       true,
       5},
      {"uid taken between the check and useradd",
       {{"id", {.ExitCode = 1}}, {"useradd", {.Err = "useradd: UID 20001 is not unique\n", .ExitCode = 4}}},
       taken + "useradd shop: exit status 4 (useradd: UID 20001 is not unique)",
       false,
       4,
       true},
      {"useradd fails",
       {{"id", {.ExitCode = 1}}, {"useradd", {.Err = "useradd: cannot open /etc/passwd\n", .ExitCode = 1}}},
       "linuxuser: useradd shop: exit status 1 (useradd: cannot open /etc/passwd)",
       false,
       4},
      // Nothing is made when another user, or a group of another name, holds the id.
      {"uid held by another user",
       {{"id", {.ExitCode = 1}}, {"getent passwd 20001", {.Out = "bob:x:20001:20001::/home/bob:/bin/sh\n"}}},
       taken + "uid 20001 belongs to user bob",
       false,
       2,
       true},
      {"gid held by another group",
       {{"id", {.ExitCode = 1}},
        {"getent passwd", {.ExitCode = 2}},
        {"getent group 20001", {.Out = "web:x:20001:\n"}}},
       taken + "gid 20001 belongs to group web",
       false,
       3,
       true},
      {"the account's own group left behind",
       {{"id", {.ExitCode = 1}}, {"getent group", {.Out = "shop:x:20001:\n"}}},
       "",
       false,
       4},
      {"user database unreadable",
       {{"id", {.ExitCode = 1}}, {"getent passwd", {.Err = "getent: cannot read\n", .ExitCode = 3}}},
       "linuxuser: getent passwd 20001: exit status 3 (getent: cannot read)",
       false,
       2},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    // Registered back to front so that the reply listed first is used first: in the lost race
    // cases id must first fail with 1 and only afterwards print a uid.
    for (auto it = c.Replies.rbegin(); it != c.Replies.rend(); ++it) runner.Once(it->first, it->second);
    auto r = Manager(runner).EnsureUser(base::Context(), "shop", 20001);
    if (c.WantErr.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.Name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.Name;
      EXPECT_EQ(r.error().Message(), c.WantErr) << c.Name;
      // Both sentinels are checked in every failing case, so a plain tool failure must match
      // neither of them.
      EXPECT_EQ(r.error().Is(ErrUsernameConflict), c.Conflict) << c.Name;
      EXPECT_EQ(r.error().Is(ErrUIDTaken), c.Taken) << c.Name;
    }
    // Cases that script a useradd reply expect it to run and fail; the other failing cases must
    // end before it.
    const bool scripted_useradd = std::any_of(c.Replies.begin(), c.Replies.end(),
                                              [](const auto& reply) { return reply.first == "useradd"; });
    if (!c.WantErr.empty() && !scripted_useradd) {
      for (const std::string& line : runner.CallLines()) {
        EXPECT_FALSE(line.starts_with("useradd")) << c.Name << ": nothing is made after a refusal";
      }
    }
    EXPECT_EQ(runner.Calls().size(), c.Calls) << c.Name;
  }
}

TEST(LinuxUserTest, DeleteOutcomes) {
  struct Case {
    std::string Name;
    // Reply to the id lookup that decides whether userdel runs at all.
    FakeRunner::Reply ID;
    FakeRunner::Reply Userdel;
    std::string WantErr;
    size_t Calls;
  };
  // Userdel's exit status 6 means the user does not exist, so losing a race against another
  // removal is success, while status 10 is reported with its error output.
  const std::vector<Case> cases = {
      {"absent: no userdel", {.ExitCode = 1}, {}, "", 1},
      {"deleted", {.Out = "20001"}, {}, "", 2},
      {"vanished meanwhile", {.Out = "20001"}, {.ExitCode = 6}, "", 2},
      {"userdel fails",
       {.Out = "20001"},
       {.Err = "userdel: cannot open /etc/passwd\n", .ExitCode = 10},
       "linuxuser: userdel shop: exit status 10 (userdel: cannot open /etc/passwd)",
       2},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.On("id", c.ID);
    runner.On("userdel", c.Userdel);
    auto r = Manager(runner).DeleteUser(base::Context(), "shop");
    if (c.WantErr.empty()) {
      EXPECT_TRUE(r) << c.Name;
    } else {
      ASSERT_FALSE(r) << c.Name;
      EXPECT_EQ(r.error().Message(), c.WantErr) << c.Name;
    }
    EXPECT_EQ(runner.Calls().size(), c.Calls) << c.Name;
    // With one call the user was absent and there is no second command to compare.
    if (c.Calls == 2) {
      EXPECT_EQ(runner.CallLines()[1], "userdel -f shop");
    }
  }
  FakeRunner runner;
  // An empty name is refused with its own message by both directions, rather than with the error
  // of a tool.
  EXPECT_EQ(Manager(runner).DeleteUser(base::Context(), "").error().Message(),
            "linuxuser: username is required");
  EXPECT_EQ(Manager(runner).EnsureUser(base::Context(), "", 1).error().Message(),
            "linuxuser: username is required");
}

// The shadow tools for real, on a throw-away user in the hosting range.
TEST(LinuxUserRealTest, CreateAndDeleteThrowAwayUser) {
  // useradd and userdel change the system's user database, which needs root; other runs skip
  // instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run useradd";
  base::ExecRunner runner({"LC_ALL=C"});
  Manager mgr(runner);
  // Name and starting uid come from the process id, so that parallel runs rarely meet: pid 123456
  // gives vtlu23456 and 29156. The loop below then steps past uids that already have a user.
  const std::string name = "vtlu" + std::to_string(::getpid() % 100000);
  uint32_t uid = 29000 + static_cast<uint32_t>(::getpid() % 900);
  while (::getpwuid(uid) != nullptr) ++uid;
  ASSERT_TRUE(mgr.EnsureUser(base::Context(), name, uid));
  EXPECT_EQ(*mgr.LookupUID(base::Context(), name), uid);
  ASSERT_TRUE(mgr.EnsureUser(base::Context(), name, uid));  // repeatable
  // The name is compared first, so this reports a conflict whether or not uid + 1 is free.
  auto clash = mgr.EnsureUser(base::Context(), name, uid + 1);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Is(ErrUsernameConflict));
  // getpwnam returns a pointer to static storage that a later lookup may overwrite, so the fields
  // are read before any other passwd call in this process.
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(std::string(pw->pw_dir), "/home/u" + std::to_string(uid));
  EXPECT_EQ(std::string(pw->pw_shell), "/bin/bash");
  EXPECT_EQ(std::string(pw->pw_gecos), "vestrion-managed");
  ASSERT_TRUE(mgr.DeleteUser(base::Context(), name));
  EXPECT_TRUE(mgr.LookupUID(base::Context(), name).error().Is(ErrUserNotFound));
  // The user is already gone here, so this covers the repeated delete against the real id.
  EXPECT_TRUE(mgr.DeleteUser(base::Context(), name));
}

}  // namespace
}  // namespace vestrion::agent::linuxuser
