// `components install` against a fake agent on a unix socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>

#include "panel/cmd/vestrionctl/ctltest.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"

namespace vestrion::vestrionctl::componentstest {

using ctltest::Outcome;

// Gives each test a fake agent that answers all ten install methods with success. The
// AlreadyInstalled values alternate between true and false over the first five, so a value taken
// from the wrong component would show in the output.
class ComponentsTest : public ::testing::Test {
 protected:
  ComponentsTest() {
    agent_.Reply("InstallMariaDB", rpc::InstallMariaDBResp{.AlreadyInstalled = true});
    agent_.Reply("InstallPhpMyAdmin", rpc::InstallPhpMyAdminResp{.AlreadyInstalled = false});
    agent_.Reply("InstallSSHJail", rpc::InstallSSHJailResp{.AlreadyInstalled = true});
    agent_.Reply("InstallPowerDNS", rpc::InstallPowerDNSResp{.AlreadyInstalled = false});
    agent_.Reply("InstallMailStack", rpc::InstallMailStackResp{.AlreadyInstalled = true});
    agent_.Reply("InstallOpenDKIM", rpc::InstallOpenDKIMResp{});
    agent_.Reply("InstallRspamd", rpc::InstallRspamdResp{});
    agent_.Reply("InstallPostfwd", rpc::InstallPostfwdResp{});
    agent_.Reply("InstallMongoDB", rpc::InstallMongoDBResp{.AlreadyInstalled = true});
    // Installed=true must come out as already=false, since the command negates this field.
    agent_.Reply("InstallRoundcube", rpc::InstallRoundcubeResp{.URL = "/webmail", .Installed = true});
  }

  Outcome Install(std::vector<std::string> flags) { return Install(agent_, std::move(flags)); }
  static Outcome Install(const agenttest::FakeAgent& agent, std::vector<std::string> flags) {
    // The socket goes in front of the test's own flags, so a test lists only what it is about and
    // never reaches a real agent's default socket.
    flags.insert(flags.begin(), {"components", "install", "--socket", agent.socket_path()});
    return ctltest::Run(flags);
  }
  std::vector<std::string> Methods() const { return Methods(agent_); }
  static std::vector<std::string> Methods(const agenttest::FakeAgent& agent) {
    std::vector<std::string> out;
    // Requests are listed in the order received, so comparing this list checks the order of the
    // calls as well as their choice.
    for (const auto& r : agent.Requests()) out.push_back(r.Method);
    return out;
  }

  agenttest::FakeAgent agent_;
};

// Nine of the ten components run without flags; mongodb is the one that must be asked for, yet it
// still gets its "skipped" line in its place in the table.
TEST_F(ComponentsTest, DefaultRunInstallsNineInOrder) {
  const Outcome o = Install({});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out,
            "component=mariadb installed=true already=true\n"
            "component=phpmyadmin installed=true already=false\n"
            "component=ssh-jail installed=true already=true\n"
            "component=dns installed=true already=false\n"
            "component=mail installed=true already=true\n"
            "component=opendkim installed=true already=false\n"
            "component=rspamd installed=true already=false\n"
            "component=postfwd installed=true already=false\n"
            "component=mongodb skipped\n"
            "component=roundcube installed=true already=false\n");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"InstallMariaDB", "InstallPhpMyAdmin", "InstallSSHJail",
                                                 "InstallPowerDNS", "InstallMailStack", "InstallOpenDKIM",
                                                 "InstallRspamd", "InstallPostfwd", "InstallRoundcube"}));
  // The kernel's host name goes where a host name is sent; postfwd gets its three zeros.
  std::array<char, HOST_NAME_MAX + 1> host{};
  // Reads the name the same way the command does, so the test holds on any machine.
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  EXPECT_EQ(agent_.LastParams<rpc::InstallPhpMyAdminReq>("InstallPhpMyAdmin")->ServerHostname, host.data());
  EXPECT_EQ(agent_.LastParams<rpc::InstallRoundcubeReq>("InstallRoundcube")->ServerHostname, host.data());
  const auto mail = agent_.LastParams<rpc::InstallMailStackReq>("InstallMailStack").value();
  EXPECT_EQ(mail.Hostname, host.data());
  EXPECT_EQ(mail.PanelDBPath, "/var/lib/vestrion/panel.db");
  // The raw text is compared because a decoded struct would show 0 for a missing field too; here
  // the zeros must really be sent.
  EXPECT_EQ(agent_.Requests("InstallPostfwd").front().Params.Text,
            R"({"msgs_per_hour":0,"msgs_per_day":0,"rcpts_per_hour":0})");
}

TEST_F(ComponentsTest, OnlyAndSkipSelection) {
  struct Case {
    std::vector<std::string> Flags;
    std::vector<std::string> Methods;
  };
  // The cases cover blanks after a comma, an order that differs from the table, --only beating a
  // skip flag, and all skip flags together. In the last, --with-roundcube does not undo
  // --skip-roundcube, so mongodb alone is left.
  const std::vector<Case> cases = {
      {{"--only", "dns, mail"}, {"InstallPowerDNS", "InstallMailStack"}},
      {{"--only=mail,,dns,"}, {"InstallPowerDNS", "InstallMailStack"}},  // table order, empty items ignored
      {{"--only", "mongodb"}, {"InstallMongoDB"}},
      {{"--skip-mariadb", "--only", "mariadb"}, {"InstallMariaDB"}},
      {{"--skip-mariadb", "--skip-phpmyadmin", "--skip-ssh-jail", "--skip-dns", "--skip-mail",
        "--skip-opendkim", "--skip-rspamd", "--skip-postfwd", "--skip-roundcube", "--with-roundcube",
        "--with-mongodb"},
       {"InstallMongoDB"}},
  };
  for (const Case& c : cases) {
    // A new agent for each case keeps its request list free of earlier calls. It has replies for
    // just the four methods the cases expect.
    agenttest::FakeAgent agent;
    agent.Reply("InstallMariaDB", rpc::InstallMariaDBResp{});
    agent.Reply("InstallPowerDNS", rpc::InstallPowerDNSResp{});
    agent.Reply("InstallMailStack", rpc::InstallMailStackResp{});
    agent.Reply("InstallMongoDB", rpc::InstallMongoDBResp{});
    const Outcome o = Install(agent, c.Flags);
    const std::string name = base::Join(c.Flags, " ");
    EXPECT_EQ(o.Status, 0) << name << ": " << o.Err;
    EXPECT_EQ(Methods(agent), c.Methods) << name;
    size_t skipped = 0;
    // Each search starts one past the last match, so every "skipped" line is counted once.
    for (size_t at = o.Out.find(" skipped\n"); at != std::string::npos; at = o.Out.find(" skipped\n", at + 1))
      ++skipped;
    // Every component is either called or reported as skipped: with two methods called, eight
    // lines must say skipped.
    EXPECT_EQ(skipped, 10 - c.Methods.size()) << name;
  }
}

TEST_F(ComponentsTest, UnknownOnlyItemStopsBeforeAnyCall) {
  // The items are a wrong case, a valid name followed by an unknown one, and a name with a
  // trailing blank before a wrong case. The last two show that a valid first item does not start a
  // partial run.
  for (const std::string only : {"Mail", "dns,postgres", "mail ,MongoDB"}) {
    const Outcome o = Install({"--only", only});
    EXPECT_EQ(o.Status, 2) << only;
    EXPECT_EQ(o.Out, "") << only;
    EXPECT_TRUE(o.Err.starts_with("unknown component \"")) << o.Err;
    EXPECT_TRUE(o.Err.ends_with("\" in --only\n")) << o.Err;
  }
  EXPECT_EQ(Install({"--only", "Mail"}).Err, "unknown component \"Mail\" in --only\n");
  // The fixture's agent served all the runs above, so one look at the end covers every one of
  // them.
  EXPECT_TRUE(agent_.Requests().empty());
  EXPECT_EQ(Install({"--bogus"}).Status, 2);
}

TEST_F(ComponentsTest, FailureIsReportedAndTheWalkGoesOn) {
  // Replaces the success set up by the fixture. Mail is fifth in the table, so components on both
  // sides of the failure are run.
  agent_.Fail("InstallMailStack", "handler_error", "postfix: apt failed");
  const Outcome o = Install({"--hostname", "mx.example.net"});
  EXPECT_EQ(o.Status, 1);
  // The whole error output is compared, which also shows that no other component failed.
  EXPECT_EQ(o.Err, "component=mail FAILED: handler_error: postfix: apt failed\n");
  // opendkim comes right after mail and roundcube is last, so these two lines show that the loop
  // went on to its end.
  EXPECT_NE(o.Out.find("component=opendkim installed=true already=false\n"), std::string::npos);
  EXPECT_NE(o.Out.find("component=roundcube installed=true already=false\n"), std::string::npos);
  EXPECT_EQ(agent_.LastParams<rpc::InstallRoundcubeReq>("InstallRoundcube")->ServerHostname,
            "mx.example.net");
}

// Needs no fixture, as no agent is listening. Dialing a missing socket succeeds, and the error
// appears at each call, so both selected components report it while the other eight are skipped as
// usual.
TEST(Components, UnreachableAgentFailsEverySelected) {
  const Outcome o =
      ctltest::Run({"components", "install", "--socket", "/nonexistent/agent.sock", "--only", "dns,mail"});
  EXPECT_EQ(o.Status, 1);
  EXPECT_EQ(o.Out,
            "component=mariadb skipped\ncomponent=phpmyadmin skipped\ncomponent=ssh-jail skipped\n"
            "component=opendkim skipped\ncomponent=rspamd skipped\ncomponent=postfwd skipped\n"
            "component=mongodb skipped\ncomponent=roundcube skipped\n");
  EXPECT_TRUE(o.Err.starts_with("component=dns FAILED: ")) << o.Err;
  // The leading line break shows that mail's failure has a line of its own after that of dns.
  EXPECT_NE(o.Err.find("\ncomponent=mail FAILED: "), std::string::npos) << o.Err;

  // An empty path fails at the dial itself, before the loop, so not even the "skipped" lines are
  // printed.
  const Outcome empty = ctltest::Run({"components", "install", "--socket="});
  EXPECT_EQ(empty.Status, 1);
  EXPECT_EQ(empty.Err, "dial agent: rpc: socket path is required\n");
  EXPECT_EQ(empty.Out, "");
}

}  // namespace vestrion::vestrionctl::componentstest
