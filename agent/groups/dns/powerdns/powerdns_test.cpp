/*
 * Runs the manager against a real pdns_server and checks both what the manager returns and what
 * the server then answers over DNS. The fixture's tests share one server, which the first of them
 * installs and starts; those that create zones use different names, so that they do not disturb
 * each other. A change goes from the manager through the HTTP API into the server, and Served or
 * ServedContents reads it back with a DNS query. The shared runner only records and scripts the
 * host's commands, while the files are written for real under a temporary directory. The last test
 * starts a server of its own on the fixed API port.
 */
#include "agent/groups/dns/powerdns/powerdns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <thread>

#include "agent/testing/pdnstest/pdnstest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/tenantsocket.h"

namespace vestrion::agent::powerdns {
namespace {

using Lines = std::vector<std::string>;
using pdnstest::Answer;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so
// 0100600 becomes 0600. A path that cannot be examined gives 0, which fails a comparison with a
// real mode.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Live is the one server of this test binary: installed by the manager (its programs
// scripted, its files real) on a fresh host tree, then started on the drop-in the manager
// wrote. It starts with the first test that asks for it and stops when the binary exits.
struct Live {
  // The directory, runner and client are declared before the manager and the server that use them,
  // and so are destroyed after both.
  testutil::TempDir Dir;
  testutil::FakeRunner Runner;
  httpclient::CurlClient Client{APIClientOptions()};
  std::unique_ptr<Manager> Subject;
  std::unique_ptr<pdnstest::Server> Daemon;
  std::string Skip;  // why there is no manager, or no server
  // Begins as an error, so that a constructor that returns early never looks like a finished
  // installation.
  base::Result<InstallResult> First{base::New("not installed")};
  Lines FirstCalls;

  // Leaves one of four states for SetUp to tell apart: no Subject (a program or a port is
  // missing), a failed First, no Daemon with the reason in Skip, or everything running.
  Live() {
    if (std::string missing = pdnstest::Unavailable(); !missing.empty()) {
      Skip = missing + " is not installed";
      return;
    }
    auto dns_port = pdnstest::FreePort();
    auto api_port = pdnstest::FreePort();
    if (!dns_port || !api_port) {
      Skip = "no free port";
      return;
    }
    const Config config{.APIKeyPath = Dir.Join("etc/vestrion/pdns-api.key"),
                        .DropInDir = Dir.Join("etc/powerdns/pdns.d"),
                        .DataDir = Dir.Join("var/lib/powerdns"),
                        .APIPort = *api_port};
    Subject = std::make_unique<Manager>(Client, Runner, config);
    // A fresh host: the packages are missing, and the Debian package's BIND drop-in is there.
    Runner.Once("dpkg -s pdns-server", {.ExitCode = 1});
    (void)base::MkdirAll(config.DropInDir, 0755);
    (void)base::WriteFileAtomic(config.DropInDir + "/bind.conf", "launch+=bind\n");
    // Must come before the server's start, which reads the drop-in directory that this call fills.
    First = Subject->Install(base::Context());
    // Copied right away, because later tests add their own calls to the same runner.
    FirstCalls = Runner.CallLines();
    if (!First) return;
    auto started = pdnstest::Server::Start(
        {.Dir = Dir.path(), .DropInDir = config.DropInDir, .DNSPort = *dns_port, .APIPort = *api_port});
    if (!started) {
      Skip = started.error().Message();
      return;
    }
    Daemon = std::move(*started);
    std::cerr << "pdns_server started in " << Daemon->StartTime().count() << " ms\n";
  }
};

Live& Server() {
  static Live live;
  return live;
}

class PowerDNSTest : public ::testing::Test {
 protected:
  // A missing program or port skips the test; a failed installation or a server that did not start
  // fails it. In each of these cases gtest leaves out the test's body, so the bodies use M() and
  // the Daemon without checking them.
  void SetUp() override {
    live_ = &Server();
    if (!live_->Subject) GTEST_SKIP() << live_->Skip;
    ASSERT_TRUE(live_->First) << live_->First.error().Message();
    ASSERT_TRUE(live_->Daemon) << live_->Skip;
  }
  Manager& M() { return *live_->Subject; }
  // A query that fails marks the test as failed and gives an empty list, so a test that expects no
  // answers cannot pass on a broken query.
  std::vector<Answer> Served(const std::string& name, const std::string& type) {
    auto got = pdnstest::Query(live_->Daemon->DNSPort(), name, type);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : std::vector<Answer>{};
  }
  // Sorted, because the order of the records in a DNS answer is not fixed. The lists a test
  // compares with must be written in sorted order too.
  Lines ServedContents(const std::string& name, const std::string& type) {
    Lines out;
    for (const Answer& a : Served(name, type)) out.push_back(a.Content);
    std::ranges::sort(out);
    return out;
  }

  Live* live_ = nullptr;
  base::Context ctx_;
};

TEST_F(PowerDNSTest, InstallWritesTheKeyAndTheDropInThatTheServerRunsOn) {
  const Config& c = M().config();
  const InstallResult& first = *live_->First;
  EXPECT_FALSE(first.AlreadyInstalled);
  // 64 hex digits stand for 32 bytes.
  ASSERT_EQ(first.APIKey.size(), 64U);
  EXPECT_EQ(first.APIKey.find_first_not_of("0123456789abcdef"), std::string::npos) << first.APIKey;
  // The file ends in a newline that the returned key does not have.
  EXPECT_EQ(base::ReadFile(c.APIKeyPath).value_or(""), first.APIKey + "\n");
  // The drop-in is rendered with the key in it, and the server's group has to read it: hence 0640
  // together with the chown to root:pdns below, where the key's own file stays at 0600.
  EXPECT_EQ(Mode(c.APIKeyPath), 0600U);
  EXPECT_EQ(Mode(c.DropInDir + "/vestrion.conf"), 0640U);
  EXPECT_EQ(base::ReadFile(c.DropInDir + "/vestrion.conf").value_or(""), M().RenderDropIn(first.APIKey));
  EXPECT_FALSE(base::ReadFile(c.DropInDir + "/bind.conf")) << "the packaged back end would launch too";
  const Lines want_first = {
      "dpkg -s pdns-server",
      "apt-get install -y pdns-server pdns-backend-lmdb",
      "chown -R pdns:pdns " + c.DataDir,
      "chown root:pdns " + c.DropInDir + "/vestrion.conf",
      "systemctl restart pdns",
      "systemctl enable --now pdns",
  };
  // The whole list is compared, order included. The scripted failure of the first dpkg query is
  // enough to install both packages, so the second one is not asked about, and the restart comes
  // after the files have their owners.
  EXPECT_EQ(live_->FirstCalls, want_first);

  // Everything in place: the same key, nothing written, no restart.
  const size_t before = live_->Runner.CallLines().size();
  auto again = M().Install(ctx_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->AlreadyInstalled);
  EXPECT_EQ(again->APIKey, first.APIKey);
  // The runner's list grows over the whole run of the binary; only the calls after the first
  // `before` ones belong to this second Install.
  const Lines calls = live_->Runner.CallLines();
  // With the first package found, the second is asked about as well. There is no apt-get, no chown
  // of the drop-in and no restart, while the data directory's chown and the enable are repeated
  // each time.
  const Lines want_again = {"dpkg -s pdns-server", "dpkg -s pdns-backend-lmdb",
                            "chown -R pdns:pdns " + c.DataDir, "systemctl enable --now pdns"};
  EXPECT_EQ(Lines(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), want_again);
}

TEST_F(PowerDNSTest, ZonesAreCreatedReplacedReadAndDeleted) {
  ASSERT_TRUE(M().CreateZone(ctx_, "zone1.test", {"ns1.zone1.test", "ns2.example.net."},
                             "hostmaster@zone1.test", "192.0.2.10", "2001:db8::10"));
  // One name server was given without a final dot and one with it; both are served as absolute
  // names.
  EXPECT_EQ(ServedContents("zone1.test", "NS"), (Lines{"ns1.zone1.test.", "ns2.example.net."}));
  EXPECT_EQ(ServedContents("zone1.test", "A"), (Lines{"192.0.2.10"}));
  EXPECT_EQ(ServedContents("zone1.test", "AAAA"), (Lines{"2001:db8::10"}));

  // Again, with a final dot and other name servers: the zone stays, its NS set is replaced.
  ASSERT_TRUE(M().CreateZone(ctx_, "zone1.test.", {"ns3.example.net"}, "", "", ""));
  EXPECT_EQ(ServedContents("zone1.test", "NS"), (Lines{"ns3.example.net."}));
  // An empty address leaves the zone's A record alone; it does not ask for its removal.
  EXPECT_EQ(ServedContents("zone1.test", "A"), (Lines{"192.0.2.10"}));

  auto zone = M().GetZone(ctx_, "zone1.test");
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(zone->Name, "zone1.test.");
  EXPECT_EQ(zone->Kind, "Native");
  EXPECT_GT(zone->Serial, 0U);
  EXPECT_NE(std::ranges::find(zone->Records, "ns3.example.net.", &RecordInfo::Content), zone->Records.end());

  ASSERT_TRUE(M().DeleteZone(ctx_, "zone1.test"));
  EXPECT_TRUE(Served("zone1.test", "NS").empty());
  // Deleting a missing zone succeeds, so a repeated delete is harmless, while reading one is an
  // error.
  EXPECT_TRUE(M().DeleteZone(ctx_, "zone1.test")) << "a zone that is gone already";
  EXPECT_FALSE(M().GetZone(ctx_, "zone1.test"));
}

TEST_F(PowerDNSTest, AZoneWithoutInitialAddressesHoldsOnlyItsNameServers) {
  ASSERT_TRUE(M().CreateZone(ctx_, "zone2.test", {"ns1.example.net"}, "", "", ""));
  auto zone = M().GetZone(ctx_, "zone2.test");
  ASSERT_TRUE(zone) << zone.error().Message();
  // One entry for each record and not for each type, so a second name server or a stray address
  // would make the list longer and fail the comparison.
  Lines types;
  for (const RecordInfo& r : zone->Records) types.push_back(r.Type);
  std::ranges::sort(types);
  EXPECT_EQ(types, (Lines{"NS", "SOA"}));
}

// SOAFields splits the served SOA record into its fields.
Lines SOAFields(const std::vector<Answer>& answers) {
  // Anything but exactly one answer gives an empty list, which the callers' check for seven fields
  // catches before they index into it.
  if (answers.size() != 1) return {};
  Lines out;
  for (std::string_view f : base::Fields(answers.front().Content)) out.emplace_back(f);
  return out;
}

// The SOA names what the panel's settings give, not the server's placeholder, and follows
// their change with a serial that counts up, so that secondaries take the change.
TEST_F(PowerDNSTest, TheSOANamesTheFirstNameServerAndTheContactAddress) {
  ASSERT_TRUE(M().CreateZone(ctx_, "soa.test", {"ns1.soa-host.test", "ns2.soa-host.test"},
                             "dns.admin@soa-host.test", "192.0.2.30", ""));
  const Lines first = SOAFields(Served("soa.test", "SOA"));
  ASSERT_EQ(first.size(), 7U);
  EXPECT_EQ(first[0], "ns1.soa-host.test.");
  // The contact is written as a domain name whose first plain dot stands for the @, so the dot
  // inside "dns.admin" has to be escaped. The doubled backslash is a single one in the record.
  EXPECT_EQ(first[1], "dns\\.admin.soa-host.test.");

  ASSERT_TRUE(M().SetSOA(ctx_, "soa.test", "ns9.other.test", "hostmaster@other.test"));
  const Lines changed = SOAFields(Served("soa.test", "SOA"));
  ASSERT_EQ(changed.size(), 7U);
  EXPECT_EQ(changed[0], "ns9.other.test.");
  EXPECT_EQ(changed[1], "hostmaster.other.test.");
  // Compared as numbers, since text would put "9" above "10"; stoll also holds the full unsigned
  // 32-bit range of a serial.
  EXPECT_GT(std::stoll(changed[2]), std::stoll(first[2])) << "the serial counts up";
  // The four fields from index 3 on are the zone's timers, which SetSOA must leave as they were.
  EXPECT_EQ(Lines(changed.begin() + 3, changed.end()), Lines(first.begin() + 3, first.end()));

  // Creating it again (a reset, or a retried job) keeps the serial counting up too.
  ASSERT_TRUE(M().CreateZone(ctx_, "soa.test", {"ns1.soa-host.test"}, "hostmaster@soa-host.test", "", ""));
  const Lines again = SOAFields(Served("soa.test", "SOA"));
  ASSERT_EQ(again.size(), 7U);
  EXPECT_EQ(again[0], "ns1.soa-host.test.");
  EXPECT_GT(std::stoll(again[2]), std::stoll(changed[2]));
  // SetSOA changes an existing zone only; it does not create one.
  EXPECT_FALSE(M().SetSOA(ctx_, "missing-zone.test", "ns1.x.test", "a@b.test"));
  ASSERT_TRUE(M().DeleteZone(ctx_, "soa.test"));
}

// A set that cannot stand beside the zone's records is the server's refusal, with its reason.
TEST_F(PowerDNSTest, ARefusedSetSaysWhy) {
  ASSERT_TRUE(M().CreateZone(ctx_, "refuse.test", {"ns1.example.net"}, "", "192.0.2.31", ""));
  // A CNAME cannot share its name with other records, and the zone's own name already holds the
  // SOA, NS and A records.
  auto apex = M().UpsertRecordSet(ctx_, "refuse.test", "refuse.test", "CNAME", "elsewhere.example.net", 300);
  ASSERT_FALSE(apex);
  // The text looked for is the server's own wording, so a server that words it differently fails
  // here although it refused.
  EXPECT_NE(RefusalOf(apex.error()).find("Conflicts with"), std::string::npos) << apex.error().Message();
  // An MX needs a preference and a host, as in "10 mail.example.net"; a single word cannot be
  // parsed.
  auto bad = M().UpsertRecordSet(ctx_, "refuse.test", "m.refuse.test", "MX", "bogus", 300);
  ASSERT_FALSE(bad);
  EXPECT_NE(RefusalOf(bad.error()).find("Parsing record content"), std::string::npos)
      << bad.error().Message();
  ASSERT_TRUE(M().DeleteZone(ctx_, "refuse.test"));
}

// Each step changes one set; the server then serves exactly the set's records.
TEST_F(PowerDNSTest, RecordSetsAreServedAsChanged) {
  ASSERT_TRUE(M().CreateZone(ctx_, "zone3.test", {"ns1.example.net"}, "", "", ""));
  // Each step's Change gets the manager and context as arguments, so the table itself captures
  // nothing from the fixture.
  struct Step {
    std::string Name;
    std::function<base::Result<void>(Manager&, const base::Context&)> Change;
    std::string Query;
    std::string Type;
    Lines Want;
    uint32_t WantTTL = 0;  // 0: not checked
  };
  // The steps run in order on one zone and build on each other: the step that leaves one MX record
  // starts from the two set before it, and the last step removes that one.
  const std::vector<Step> steps = {
      {"A with TTL 0 gets the default",
       [](Manager& m, const base::Context& c) {
         return m.UpsertRecordSet(c, "zone3.test", "www.zone3.test", "A", "192.0.2.1", 0);
       },
       "www.zone3.test",
       "A",
       {"192.0.2.1"},
       3600},
      {"two A records",
       [](Manager& m, const base::Context& c) {
         return m.ReplaceRecordSet(
             c, "zone3.test",
             {.Name = "www.zone3.test", .Type = "A", .TTL = 60, .Contents = {"192.0.2.1", "192.0.2.2"}});
       },
       "www.zone3.test",
       "A",
       {"192.0.2.1", "192.0.2.2"},
       60},
      {"an upsert of one A record leaves one",
       [](Manager& m, const base::Context& c) {
         // An upsert replaces the whole set, so the two addresses of the step before are gone. The
         // name has a final dot here and must still mean the same set.
         return m.UpsertRecordSet(c, "zone3.test", "www.zone3.test.", "A", "192.0.2.3", 120);
       },
       "www.zone3.test",
       "A",
       {"192.0.2.3"},
       120},
      {"two MX records with relative-looking hosts",
       [](Manager& m, const base::Context& c) {
         // Only the host part is completed: "10 mx1.zone3.test" is served as "10 mx1.zone3.test.",
         // with the preference as it was.
         return m.ReplaceRecordSet(
             c, "zone3.test",
             {.Name = "zone3.test", .Type = "MX", .Contents = {"10 mx1.zone3.test", "20 mx2.zone3.test"}});
       },
       "zone3.test",
       "MX",
       {"10 mx1.zone3.test.", "20 mx2.zone3.test."}},
      {"one MX deleted, the other stays",
       [](Manager& m, const base::Context& c) {
         // One record is removed by sending the set without it, as a replacement names everything
         // that is to remain.
         return m.ReplaceRecordSet(c, "zone3.test",
                                   {.Name = "zone3.test", .Type = "MX", .Contents = {"20 mx2.zone3.test"}});
       },
       "zone3.test",
       "MX",
       {"20 mx2.zone3.test."}},
      {"TXT as given",
       [](Manager& m, const base::Context& c) {
         // The quotes are part of the content, and no final dot is added as it is for host names.
         return m.UpsertRecordSet(c, "zone3.test", "zone3.test", "TXT", R"("v=spf1 mx -all")", 0);
       },
       "zone3.test",
       "TXT",
       {R"("v=spf1 mx -all")"}},
      {"SRV target made absolute",
       [](Manager& m, const base::Context& c) {
         // Of the four fields, 10, 5 and 5060 are the priority, weight and port; only the target
         // after them gets the dot.
         return m.UpsertRecordSet(c, "zone3.test", "_sip._tcp.zone3.test", "SRV", "10 5 5060 sip.zone3.test",
                                  0);
       },
       "_sip._tcp.zone3.test",
       "SRV",
       {"10 5 5060 sip.zone3.test."}},
      {"names compare without letter case",
       [](Manager& m, const base::Context& c) {
         return m.UpsertRecordSet(c, "zone3.test", "Mail.ZONE3.test", "CNAME", "www.zone3.test", 0);
       },
       "mail.zone3.test",
       "CNAME",
       {"www.zone3.test."}},
      {"the whole MX set deleted",
       [](Manager& m, const base::Context& c) {
         return m.DeleteRecordSet(c, "zone3.test", "zone3.test", "MX");
       },
       "zone3.test",
       "MX",
       {}},
  };
  // An ASSERT ends the whole table at the first change that fails, because the later steps would
  // start from the wrong state.
  for (const Step& s : steps) {
    auto changed = s.Change(M(), ctx_);
    ASSERT_TRUE(changed) << s.Name << ": " << changed.error().Message();
    EXPECT_EQ(ServedContents(s.Query, s.Type), s.Want) << s.Name;
    if (s.WantTTL != 0) {
      for (const Answer& a : Served(s.Query, s.Type)) EXPECT_EQ(a.TTL, s.WantTTL) << s.Name;
    }
  }
}

// Record changes of different names run side by side; none is lost.
TEST_F(PowerDNSTest, ParallelChangesAllLand) {
  ASSERT_TRUE(M().CreateZone(ctx_, "zone4.test", {"ns1.example.net"}, "", "", ""));
  constexpr int kThreads = 6;
  // One slot for each thread, sized beforehand, so the threads write without a lock and nothing is
  // moved under them.
  std::vector<std::string> errors(kThreads);
  {
    // The threads join when this block ends, so the checks below read the errors and the served
    // records after the last change.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing it; the errors outlive
      // the threads and are captured by reference.
      threads.emplace_back([this, i, &errors] {
        const std::string name = base::Format("h%d.zone4.test", i);
        for (int round = 0; round < 3; ++round) {
          auto r =
              M().UpsertRecordSet(ctx_, "zone4.test", name, "A", base::Format("192.0.2.%d", round + 1), 0);
          if (!r) errors[i] = r.error().Message();
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    // Each thread writes .1, .2 and .3 in turn to its own name, so exactly the last one must be
    // left.
    EXPECT_EQ(ServedContents(base::Format("h%d.zone4.test", i), "A"), (Lines{"192.0.2.3"})) << i;
  }
}

TEST_F(PowerDNSTest, RequestsFailWithTheConnectionErrorWhenTheServerIsDown) {
  // A manager of its own, pointed at a port nothing listens on.
  auto port = pdnstest::FreePort();
  ASSERT_TRUE(port);
  Config c = M().config();
  c.APIPort = *port;
  Manager down(live_->Client, live_->Runner, c);
  auto r = down.UpsertRecordSet(ctx_, "zone5.test", "zone5.test", "A", "192.0.2.1", 0);
  ASSERT_FALSE(r);
  // Only the start is compared: the port changes from run to run. The message names the zone with
  // its final dot, although the call gave none.
  EXPECT_TRUE(r.error().Message().starts_with("powerdns: patch zone zone5.test.: PATCH http://127.0.0.1:"))
      << r.error().Message();
}

// The agent sends the API key with every request to the API. The API's port is below 1024,
// which the server binds with the one capability its unit gives it and no account's process
// can take while the server restarts: an account holding the former port, 8081, gets nothing
// while the server starts and the manager changes a zone through the API.
TEST(PowerDNSPortTest, AnAccountHoldingTheFormerAPIPortGetsNothing) {
  if (std::string missing = pdnstest::Unavailable(); !missing.empty())
    GTEST_SKIP() << missing << " is not installed";
  constexpr uint32_t kTenant = 28904;
  auto former = testutil::TenantSocket::Bind(kTenant, "127.0.0.1:8081");
  ASSERT_TRUE(former) << former.error().Message();
  // The bind must fail with EACCES, the error for a port that needs a privilege; another one, such
  // as EADDRINUSE, would only say that somebody holds the port already.
  auto taken = testutil::TenantSocket::Bind(kTenant, base::Format("127.0.0.1:%d", kAPIPort));
  ASSERT_FALSE(taken) << "an account took the API's port";
  EXPECT_EQ(base::ErrnoOf(taken.error()), EACCES) << taken.error().Message();

  testutil::TempDir dir;
  // APIPort is not set, so the manager uses the default of Config. The server is started on
  // kAPIPort, and the CreateZone below succeeds only if the two agree.
  const Config config{.APIKeyPath = dir.Join("etc/vestrion/pdns-api.key"),
                      .DropInDir = dir.Join("etc/powerdns/pdns.d"),
                      .DataDir = dir.Join("var/lib/powerdns")};
  testutil::FakeRunner runner;
  httpclient::CurlClient client{APIClientOptions()};
  Manager manager(client, runner, config);
  ASSERT_TRUE(manager.Install(base::Context()));
  // The server reads its files as pdns, as the drop-in's and data's owners would let it.
  base::ExecRunner host;
  // The manager's own chown went to the fake runner and changed nothing, so the owner is set for
  // real here, before the server starts.
  auto owned = host.Run(base::Context(), {.Argv = {"chown", "-R", "pdns:pdns", dir.path()}});
  ASSERT_TRUE(owned && owned->Success()) << (owned ? owned->Combined : owned.error().Message());
  auto dns_port = pdnstest::FreePort();
  ASSERT_TRUE(dns_port);
  auto server = pdnstest::Server::Start({.Dir = dir.path(),
                                         .DropInDir = config.DropInDir,
                                         .DNSPort = *dns_port,
                                         .APIPort = kAPIPort,
                                         .AsService = true});
  ASSERT_TRUE(server) << server.error().Message();

  auto made = manager.CreateZone(base::Context(), "former-port.test", {"ns1.example.net"},
                                 "hostmaster@example.net", "192.0.2.7", "");
  ASSERT_TRUE(made) << made.error().Message();
  auto served = pdnstest::Query(*dns_port, "former-port.test", "A");
  ASSERT_TRUE(served) << served.error().Message();
  EXPECT_EQ(served->size(), 1U);
  // Checked last, so that it covers the server's start as well as the API request.
  EXPECT_EQ(former->Received(), "");
}

}  // namespace
}  // namespace vestrion::agent::powerdns
