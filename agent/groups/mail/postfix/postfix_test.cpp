/*
 * Pins how main.cf is edited, first as text and then on disk. The text functions take the whole
 * file as a string and hand back the edited one, so their tests chain calls and compare full text,
 * spacing included. The MainCf tests make such edits on a real file in a temporary directory and
 * check the returned flag, which tells whether anything changed. An edit needs a main.cf to be
 * there first and fails without one. The last test runs separate MainCf objects in parallel
 * threads, which meet only in the file and its lock.
 */
#include "agent/groups/mail/postfix/postfix.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::postfix {
namespace {

// An unreadable file comes back as a marker text, so a comparison fails with something legible
// instead of dereferencing an empty result.
std::string Read(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<missing>";
}

TEST(FindKeyLineTest, FindsTheSettingsLineOnly) {
  struct Case {
    std::string Text;
    std::string Name;
    std::optional<size_t> Want;
  };
  // Want is the byte offset where the line starts: "x = 1\n" takes 6 bytes, so the key after it is
  // at 6. A longer key that ends in the name and a commented line must not match, or an edit would
  // land in the wrong setting.
  const std::vector<Case> cases = {
      {"smtpd_milters = a\n", "smtpd_milters", 0},
      {"smtpd_milters=a\n", "smtpd_milters", 0},
      {"x = 1\nsmtpd_milters = a\n", "smtpd_milters", 6},
      {"x = 1\nnon_smtpd_milters = a\n", "smtpd_milters", std::nullopt},
      {"x = 1\n# smtpd_milters = a\n", "smtpd_milters", std::nullopt},
      // The spaced form wins over an earlier tight one.
      {"a\nmilter_protocol=2\nmilter_protocol = 6\n", "milter_protocol", 20},
      {"a\nmilter_protocol=2\n", "milter_protocol", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(FindKeyLine(c.Text, c.Name), c.Want) << c.Text;
}

// The worked example: the milter install on the main.cf that Install writes, then a second
// milter, then a policy service, each appended as a reader of main.cf expects.
TEST(MainCfEditTest, WorkedExample) {
  const std::string base = RenderMainCf("mail.example.com", "", "");
  // A missing key is appended as a line feed and the setting, with no line feed at the end. After
  // a text that ends in a line feed this leaves a blank line; after a key just appended it does
  // not.
  std::string text = EnsureScalar(base, "milter_default_action", "accept");
  text = EnsureScalar(text, "milter_protocol", "6");
  text = EnsureMilterSocket(text, "smtpd_milters", "unix:opendkim/opendkim.sock");
  text = EnsureMilterSocket(text, "non_smtpd_milters", "unix:opendkim/opendkim.sock");
  // Closes the open last line, so the policy key appended further down is set off by a blank line
  // of its own.
  text += "\n";
  EXPECT_EQ(text, base +
                      "\nmilter_default_action = accept\nmilter_protocol = 6\nsmtpd_milters = "
                      "unix:opendkim/opendkim.sock\n"
                      "non_smtpd_milters = unix:opendkim/opendkim.sock\n");

  // Both keys exist now, so the second address joins each list in place, behind the first, and no
  // line is added.
  text = EnsureMilterSocket(text, "smtpd_milters", "inet:127.0.0.1:11332");
  text = EnsureMilterSocket(text, "non_smtpd_milters", "inet:127.0.0.1:11332");
  text = EnsurePolicyService(text, "inet:127.0.0.1:10040") + "\n";
  EXPECT_EQ(text,
            base +
                "\nmilter_default_action = accept\nmilter_protocol = 6\n"
                "smtpd_milters = unix:opendkim/opendkim.sock, inet:127.0.0.1:11332\n"
                "non_smtpd_milters = unix:opendkim/opendkim.sock, inet:127.0.0.1:11332\n"
                "\nsmtpd_end_of_data_restrictions = check_policy_service inet:127.0.0.1:10040, permit\n");
}

TEST(MainCfEditTest, ExistingValuesStayAndOddFormsAreNotRecognised) {
  struct Case {
    std::string Name;
    std::string Before;
    std::string After;
  };
  // EnsureScalar accepts the spaced form alone: milter_protocol=2 stays and a spaced line is
  // appended after it, which Postfix then uses, since the last setting of a name counts. Adding to
  // a list trims the value's outer spaces but keeps those around its commas, so " a ,b " becomes
  // "a ,b, m".
  const std::vector<Case> cases = {
      {"kept scalar", "milter_default_action = tempfail\n",
       "milter_default_action = tempfail\n\nmilter_protocol = 6\nsmtpd_milters = m\nnon_smtpd_milters = m\n"},
      {"tight scalar is not seen", "milter_protocol=2\n",
       "milter_protocol=2\n\nmilter_default_action = accept\nmilter_protocol = 6\nsmtpd_milters = m\n"
       "non_smtpd_milters = m\n"},
      {"address already listed", "smtpd_milters = a, m\n",
       "smtpd_milters = a, m\n\nmilter_default_action = accept\nmilter_protocol = 6\nnon_smtpd_milters = "
       "m\n"},
      {"address appended to a list", "smtpd_milters =  a ,b \nx = 1\n",
       "smtpd_milters = a ,b, m\nx = 1\n\nmilter_default_action = accept\nmilter_protocol = 6\n"
       "non_smtpd_milters = m\n"},
  };
  for (const Case& c : cases) {
    std::string text = EnsureScalar(c.Before, "milter_default_action", "accept");
    text = EnsureScalar(text, "milter_protocol", "6");
    text = EnsureMilterSocket(text, "smtpd_milters", "m");
    text = EnsureMilterSocket(text, "non_smtpd_milters", "m");
    // Each case ends with non_smtpd_milters appended and its line open, so the closing line feed
    // is supplied here.
    EXPECT_EQ(text + "\n", c.After) << c.Name;
  }
}

// A retired address is replaced where it stands, every further one dropped; a list without
// one is left as it is written.
TEST(MainCfEditTest, RetiredAddressesGiveTheirPlace) {
  const std::vector<std::string_view> retired = {"old", "older"};
  struct Case {
    std::string Before;
    std::string After;
  };
  // Where a retired address is found, the list is trimmed and joined anew with ", ": in "a,older
  // ,b,old" the first retired entry becomes m and the second goes, giving "a, m, b". If m is
  // listed already, it still ends up there once. Addresses are compared whole, so oldest does not
  // match old.
  const std::vector<Case> cases = {
      {"smtpd_milters = old\n", "smtpd_milters = m\n"},
      {"smtpd_milters = a, old, b\n", "smtpd_milters = a, m, b\n"},
      {"smtpd_milters =a,older ,b,old\nx = 1\n", "smtpd_milters = a, m, b\nx = 1\n"},
      {"smtpd_milters = old, m\n", "smtpd_milters = m\n"},
      {"smtpd_milters = a ,m\n", "smtpd_milters = a ,m\n"},
      {"smtpd_milters = a ,b\n", "smtpd_milters = a ,b, m\n"},
      {"smtpd_milters = a, oldest\n", "smtpd_milters = a, oldest, m\n"},
      {"x = 1\n", "x = 1\n\nsmtpd_milters = m"},
  };
  for (const Case& c : cases) EXPECT_EQ(EnsureMilterSocket(c.Before, "smtpd_milters", "m", retired), c.After);
}

TEST(MainCfEditTest, PolicyServiceGoesFirstOnce) {
  // A new check goes to the front because Postfix evaluates restrictions from left to right and
  // stops at the first one that decides.
  EXPECT_EQ(EnsurePolicyService("smtpd_end_of_data_restrictions = reject_x\n", "inet:p"),
            "smtpd_end_of_data_restrictions = check_policy_service inet:p, reject_x\n");
  // A line that already names the service comes back unchanged wherever the service stands: the
  // edit adds, it does not reorder.
  const std::string held = "smtpd_end_of_data_restrictions = permit, check_policy_service inet:p\n";
  EXPECT_EQ(EnsurePolicyService(held, "inet:p"), held);
}

// The policy service's former address gives its place to the new one; other checks keep
// their order, and a line without it is edited as before.
TEST(MainCfEditTest, RetiredPolicyAddressGivesItsPlace) {
  const std::vector<std::string_view> retired = {"inet:127.0.0.1:10040"};
  const std::string key = "smtpd_end_of_data_restrictions = ";
  struct Case {
    std::string Before;
    std::string After;
  };
  // The check is replaced where it stands: behind unix:q the new service takes second place, not
  // the front. With old and new both listed, one entry remains. Port 10041 is not the retired
  // address, so that check stays and the new service goes before it.
  const std::vector<Case> cases = {
      {"check_policy_service inet:127.0.0.1:10040, permit", "check_policy_service unix:p/s, permit"},
      {"check_policy_service unix:q, check_policy_service inet:127.0.0.1:10040, permit",
       "check_policy_service unix:q, check_policy_service unix:p/s, permit"},
      {"check_policy_service inet:127.0.0.1:10040, check_policy_service unix:p/s, permit",
       "check_policy_service unix:p/s, permit"},
      {"check_policy_service unix:p/s, permit", "check_policy_service unix:p/s, permit"},
      {"reject_x", "check_policy_service unix:p/s, reject_x"},
      {"check_policy_service inet:127.0.0.1:10041, permit",
       "check_policy_service unix:p/s, check_policy_service inet:127.0.0.1:10041, permit"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EnsurePolicyService(key + c.Before + "\n", "unix:p/s", retired), key + c.After + "\n")
        << c.Before;
}

// dir_ has to be declared first: main_cf_ is built from its path, and members are initialised in
// declaration order.
class MainCfTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  MainCf main_cf_{dir_.path()};
};

TEST_F(MainCfTest, EditsWriteOnlyOnChange) {
  ASSERT_TRUE(base::WriteFileAtomic(main_cf_.Path(), RenderMainCf("mail.example.com", "", "")));
  auto first = main_cf_.EnsureMilters({"unix:opendkim/opendkim.sock"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  // Success and change are separate answers: the result holds a value in both runs, but the flag
  // inside goes from true to false.
  auto second = main_cf_.EnsureMilters({"unix:opendkim/opendkim.sock"});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  auto policy = main_cf_.EnsureRatePolicy("inet:127.0.0.1:10040");
  ASSERT_TRUE(policy);
  EXPECT_TRUE(*policy);
  EXPECT_FALSE(*main_cf_.EnsureRatePolicy("inet:127.0.0.1:10040"));
}

TEST_F(MainCfTest, MissingMainCfFailsTheEdit) {
  // Nothing has written main.cf here, and that must come back as an error, not be taken for an
  // empty file to edit.
  auto r = main_cf_.EnsureMilters({"unix:opendkim/opendkim.sock"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("postfix: read main.cf: ")) << r.error().Message();
}

// A rerun of the stack install (a new host name) keeps what the milter and policy installs
// added, laid out as they wrote it, and a further run with the same name changes nothing.
TEST_F(MainCfTest, RewriteCarriesMilterAndPolicyLinesOver) {
  ASSERT_TRUE(base::WriteFileAtomic(main_cf_.Path(), RenderMainCf("old.example.com", "", "")));
  ASSERT_TRUE(main_cf_.EnsureMilters({"unix:opendkim/opendkim.sock", "inet:127.0.0.1:11332"}));
  ASSERT_TRUE(main_cf_.EnsureRatePolicy("inet:127.0.0.1:10040"));
  const std::string edited = Read(main_cf_.Path());
  // The editors append behind the rendered text, so cutting off its length leaves just what they
  // added. This holds as long as RenderMainCf sets none of those keys itself.
  const std::string tail = edited.substr(RenderMainCf("old.example.com", "", "").size());

  auto rewrote = main_cf_.Write(RenderMainCf("new.example.com", "/c.pem", "/k.pem"));
  ASSERT_TRUE(rewrote) << rewrote.error().Message();
  EXPECT_TRUE(*rewrote);
  EXPECT_EQ(Read(main_cf_.Path()), RenderMainCf("new.example.com", "/c.pem", "/k.pem") + tail);
  EXPECT_FALSE(*main_cf_.Write(RenderMainCf("new.example.com", "/c.pem", "/k.pem")));
  // The editors find nothing to add afterwards.
  EXPECT_FALSE(*main_cf_.EnsureMilters({"unix:opendkim/opendkim.sock", "inet:127.0.0.1:11332"}));
  EXPECT_FALSE(*main_cf_.EnsureRatePolicy("inet:127.0.0.1:10040"));
}

// Every writer of main.cf takes the one lock, so writers of separate components (each with
// its own MainCf) lose none of each other's changes.
TEST_F(MainCfTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(base::WriteFileAtomic(main_cf_.Path(), RenderMainCf("mail.example.com", "", "")));
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  threads.reserve(kWriters + 1);
  for (int i = 0; i < kWriters; ++i) {
    // The path and i are copied into the thread, since the loop goes on changing i while the
    // thread runs.
    threads.emplace_back([dir = dir_.path(), i] {
      const MainCf mine(dir);
      for (int round = 0; round < 5; ++round) {
        // No port repeats: i * 10 leaves room for the five rounds, so writer 2 adds 20020 to
        // 20024, and all 40 addresses differ. An edit based on a stale read would wipe out another
        // thread's address.
        EXPECT_TRUE(mine.EnsureMilters({"inet:127.0.0.1:" + std::to_string(20000 + i * 10 + round)}));
      }
    });
  }
  threads.emplace_back([dir = dir_.path()] {
    const MainCf installer(dir);
    for (int round = 0; round < 5; ++round) {
      // The lock is held across Write, which another test calls without it, so Write must work
      // both ways and not wait for a lock its own caller holds. A failed ASSERT leaves this lambda
      // only, not the test.
      auto lock = installer.Lock();
      ASSERT_TRUE(lock);
      // The rendered text carries no milter addresses, so those added so far survive only if Write
      // takes them over from the file.
      EXPECT_TRUE(installer.Write(RenderMainCf("mail.example.com", "", "")));
    }
  });
  // Joining comes before the read, as a running thread may still add addresses, and destroying a
  // joinable std::thread ends the program.
  for (auto& t : threads) t.join();
  const std::string text = Read(main_cf_.Path());
  for (int i = 0; i < kWriters; ++i) {
    for (int round = 0; round < 5; ++round) {
      // Every port has five digits, so no address can be found as the beginning of another.
      EXPECT_NE(text.find("inet:127.0.0.1:" + std::to_string(20000 + i * 10 + round)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vestrion::agent::postfix
