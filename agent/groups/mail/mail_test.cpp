/*
 * Checks the mail RPC methods from the outside: each test sends a method name and JSON text
 * through a real dispatcher and compares the answer or error text. Commands go to a fake runner,
 * which tests script with On before the call and whose recorded command lines they read
 * afterwards. Files are written for real, but under a temporary directory, so key files and signer
 * tables can be read back. Log lines land in a memory sink, for failures that the answer doesn't
 * show.
 */
#include "agent/groups/mail/mail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::mail {
namespace {

using testutil::FakeRunner;

// GoogleTest builds a new fixture for each test, so directory, recorded commands, log and
// registrations start afresh and no test depends on another's order.
class MailHandlersTest : public ::testing::Test {
 protected:
  // Both handler objects are built from equal paths, so a key made through one method is found by
  // the others. Except for Gate.Program, every path set here lies under dir_.
  Paths TestPaths() const {
    return {.PostfixDir = dir_.Join("postfix"),
            .DovecotDir = dir_.Join("dovecot"),
            .HomeRoot = dir_.Join("home"),
            .DKIM = {.KeyDir = dir_.Join("dkim"),
                     .ConfPath = dir_.Join("opendkim.conf"),
                     .TableDir = dir_.Join("opendkim")},
            .Gate = {.Program = "/bin/sh"},
            .QueueDir = dir_.Join("spool")};
  }
  // Call sends params through the dispatcher as the RPC server would, and gives the answer's
  // JSON or the error's text.
  std::string Call(const std::string& method, std::string_view params) {
    rpc::Request req{.ID = 1, .Method = method};
    req.Params.Text = std::string(params);
    const rpc::Response resp = dispatcher_.Dispatch(base::Context(), req);
    // The error is looked at first, and the "error: " prefix lets a test tell a refusal from a
    // result in one string comparison.
    if (resp.Error) return "error: " + resp.Error->Message;
    return resp.Result.Text;
  }

  // Members are initialised in the order they are declared: dir_, runner_ and log_ must stay above
  // the handlers, whose initialisers call TestPaths() and use the runner and the sink.
  testutil::TempDir dir_;
  FakeRunner runner_;
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
  Handlers handlers_{base::Logger(log_), runner_, TestPaths()};
  OpenDKIMHandlers opendkim_{base::Logger(log_), runner_, TestPaths()};
  Dispatcher dispatcher_{std::nullopt};

  void SetUp() override {
    handlers_.Register(dispatcher_);
    opendkim_.Register(dispatcher_);
  }
};

// The cases go from absent fields to malformed ones. A uid of 0 counts as absent, while "info." is
// present and is refused for its trailing dot. In the uppercase domain case the message carries
// two prefixes, because CreateMailbox passes on the error of its ensure-domain step.
TEST_F(MailHandlersTest, RequiredFieldsAreCheckedBeforeTheDisk) {
  struct Case {
    std::string Method;
    std::string Params;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"InstallMailStack", R"({"hostname":"mail.example.com"})",
       "error: install_mail_stack: hostname and panel_db_path are required"},
      {"EnsureMailDomain", R"({"uid":0,"domain":"example.com"})",
       "error: ensure_mail_domain: uid and domain are required"},
      {"RemoveMailDomain", R"({"uid":20001})", "error: remove_mail_domain: uid and domain are required"},
      {"CreateMailbox", R"({"uid":20001,"domain":"example.com"})",
       "error: create_mailbox: uid, domain, local_part required"},
      {"DeleteMailbox", R"({"uid":20001,"domain":"example.com","local_part":"info."})",
       "error: delete_mailbox: mail: mailbox local part \"info.\" must not start or end with a dot"},
      {"CreateMailbox", R"({"uid":20001,"domain":"Example.com","local_part":"info"})",
       "error: create_mailbox: ensure domain: mail: domain name \"Example.com\" must be lowercase"},
      {"MailExportMaildir", R"({"uid":20001,"domain":"example.com","local_part":"info"})",
       "error: mail_export_maildir: mail: out_path required"},
      {"GetDKIMPublicKey", R"({"domain":""})", "error: get_dkim_public_key: mail: domain required"},
      {"EnsureDKIMKey", R"({"domain":"../../etc"})",
       "error: ensure_dkim_key: mail: domain name \"../../etc\" is not a valid hostname"},
      {"CreateMailbox", R"({"uid":"x"})", "error: create_mailbox: bad params: "},
  };
  for (const Case& c : cases) {
    const std::string got = Call(c.Method, c.Params);
    // Only the beginning is compared, so the "bad params: " case doesn't depend on the wording
    // that follows it.
    EXPECT_TRUE(got.starts_with(c.Want)) << c.Method << " " << c.Params << ": " << got;
  }
  EXPECT_TRUE(runner_.Calls().empty());
  EXPECT_FALSE(base::ReadFile(dir_.Join("home")));
}

TEST_F(MailHandlersTest, NoOpMethodsAnswerWhateverTheyGet) {
  // The text isn't valid JSON, yet the answer is an empty object: a parse failure must not surface
  // here.
  EXPECT_EQ(Call("SetMailboxQuota", "{not json"), "{}");
  EXPECT_EQ(Call("SetMailboxPassword", R"({"domain":"example.com"})"), "{}");
  // MailboxUsage of uid 0 is not refused: nothing is there, so nothing is counted.
  EXPECT_EQ(Call("MailboxUsage", R"({"uid":0,"domain":"example.com","local_part":"info"})"),
            R"({"bytes":0,"messages":0})");
}

TEST_F(MailHandlersTest, StatusOnAHostWithoutThePackages) {
  // With dpkg -s exiting 1 the packages count as not installed, and both services must then be
  // reported inactive.
  runner_.On("dpkg -s", {.ExitCode = 1});
  EXPECT_EQ(Call("MailStatus", ""), R"({"installed":false,"postfix_active":false,"dovecot_active":false})");
}

TEST_F(MailHandlersTest, FailedMapReloadIsLoggedNotAnswered) {
  runner_.On("systemctl reload postfix", {.Err = "Unit postfix.service not loaded.", .ExitCode = 5});
  EXPECT_EQ(Call("ReloadMailMaps", "null"), "{}");
  const auto lines = log_->Lines();
  // Stops the test here on an empty log, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("postfix reload after maps change"), std::string::npos);
}

// A new key is put before the signer at once; a known one runs nothing.
TEST_F(MailHandlersTest, NewDKIMKeyReloadsTheSignerOnce) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("opendkim"), 0755));
  const std::string first = Call("EnsureDKIMKey", R"({"domain":"example.com"})");
  ASSERT_TRUE(first.starts_with(R"({"existed":false,"selector":"default","public_key":")")) << first;
  // The order matters: group ownership and read permission are set before the reload, so the
  // signer can read the key when it looks for it. The capital X adds search permission to
  // directories without making plain key files executable.
  EXPECT_EQ(runner_.CallLines(),
            (std::vector<std::string>{"chgrp -R opendkim " + dir_.Join("dkim"),
                                      "chmod -R g+rX " + dir_.Join("dkim"), "systemctl reload opendkim"}));
  EXPECT_EQ(*base::ReadFile(dir_.Join("opendkim/SigningTable")),
            "*@example.com default._domainkey.example.com\n");

  const std::string second = Call("EnsureDKIMKey", R"({"domain":"example.com"})");
  // The answers differ in "existed", so the comparison starts at the selector and covers
  // everything after it, including the public key. An unchanged key shows that the second call
  // didn't generate a new one.
  EXPECT_EQ(second.substr(second.find(",\"selector\"")), first.substr(first.find(",\"selector\"")));
  EXPECT_TRUE(second.starts_with(R"({"existed":true,)")) << second;
  // Still the three commands of the first call.
  EXPECT_EQ(runner_.Calls().size(), 3U);
  const std::string got = Call("GetDKIMPublicKey", R"({"domain":"example.com"})");
  EXPECT_EQ(got.substr(got.find("\"public_key\"")), first.substr(first.find("\"public_key\"")));
}

// A removed mail domain takes its DKIM key along, out of the signer's tables too; the other
// domains' keys stay, and a domain without a key (or asked again) is no error.
TEST_F(MailHandlersTest, RemovedMailDomainTakesItsDKIMKey) {
  ASSERT_TRUE(base::MkdirAll(dir_.Join("opendkim"), 0755));
  for (const char* domain : {"gone.example", "kept.example"}) {
    // %q puts the name in quotes, giving {"domain":"gone.example"} for the first round.
    const std::string made = Call("EnsureDKIMKey", base::Format(R"({"domain":%q})", domain));
    ASSERT_TRUE(made.starts_with(R"({"existed":false,)")) << made;
  }
  ASSERT_TRUE(base::ReadFile(dir_.Join("dkim/gone.example/dkim.key")));
  // Making the two keys already ran commands, so this count marks where those of the removal
  // begin.
  const size_t calls = runner_.Calls().size();

  EXPECT_EQ(Call("RemoveMailDomain", R"({"uid":20001,"domain":"gone.example"})"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("dkim/gone.example")));
  EXPECT_TRUE(base::ReadFile(dir_.Join("dkim/kept.example/dkim.key")));
  EXPECT_EQ(*base::ReadFile(dir_.Join("opendkim/SigningTable")),
            "*@kept.example default._domainkey.kept.example\n");
  // A KeyTable that can't be read counts as empty, which also satisfies the check that the removed
  // domain isn't listed.
  EXPECT_EQ(base::ReadFile(dir_.Join("opendkim/KeyTable")).value_or("").find("gone.example"),
            std::string::npos);
  const std::vector<std::string> lines = runner_.CallLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(calls), lines.end()),
            std::vector<std::string>{"systemctl reload opendkim"});

  EXPECT_EQ(Call("RemoveMailDomain", R"({"uid":20001,"domain":"gone.example"})"), "{}");
  EXPECT_EQ(runner_.Calls().size(), calls + 1) << "nothing removed, nothing reloaded";
  // A find result of 0 means the answer begins with that error. Joined to the key directory,
  // "../dkim" would lead back to the key directory itself, so accepting it could delete every
  // domain's key; the surviving key below shows that it didn't.
  EXPECT_EQ(Call("RemoveMailDomain", R"({"uid":20001,"domain":"../dkim"})").find("error: remove_mail_domain"),
            0U);
  EXPECT_TRUE(base::ReadFile(dir_.Join("dkim/kept.example/dkim.key"))) << "no path leaves the domain's name";
}

TEST_F(MailHandlersTest, OpenDKIMInstallErrorIsAnsweredAsItIs) {
  // The failed dpkg query makes the install go on to apt-get, which then fails with 100. The
  // answer holds both the exit status and the error output, with its trailing newline removed, and
  // has no method name in front, unlike the errors of the mailbox methods.
  runner_.On("dpkg -s opendkim", {.ExitCode = 1});
  runner_.On("apt-get", {.Err = "E: no network\n", .ExitCode = 100});
  EXPECT_EQ(Call("InstallOpenDKIM", "{}"),
            "error: opendkim: apt-get install: exit status 100 (E: no network)");
}

}  // namespace
}  // namespace vestrion::agent::mail
