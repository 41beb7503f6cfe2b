/*
 * Drives the DNS handlers through a real powerdns::Manager with a fake HTTP client and a fake
 * program runner, so the checks fall on the requests, files and commands that come out at the far
 * end. A typical test queues the server's replies, calls a handler and compares the error text or
 * the recorded requests. Replies are used up in order, so they must be queued in the order the
 * manager asks. The fixture writes an API key first, because the manager reads it before it sends
 * a request; tests of a host without DNS remove it again.
 */
#include "agent/groups/dns/dns.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/rpc/envelope.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::dns {
namespace {

using Lines = std::vector<std::string>;
// The key the fixture stores, expected again in the X-API-Key header and in the rendered drop-in.
constexpr std::string_view kKey = "0123abcd";
constexpr std::string_view kZones = "/api/v1/servers/localhost/zones";

// FakeHTTP records each request and answers from a script, else 204 with no body.
class FakeHTTP final : public httpclient::Client {
 public:
  base::Result<httpclient::Response> Do(const base::Context& /*ctx*/,
                                        const httpclient::Request& req) override {
    // The request is recorded before a reply is chosen, so one that is answered with a failure is
    // counted too.
    Requests.push_back(req);
    if (Replies.empty()) return httpclient::Response{.Status = 204};
    // The reply is moved out first, since pop_front destroys the slot it came from.
    auto next = std::move(Replies.front());
    Replies.pop_front();
    return next;
  }

  std::vector<httpclient::Request> Requests;
  // An entry may be an error instead of a response, which plays a connection that failed before
  // any status came back.
  std::deque<base::Result<httpclient::Response>> Replies;
};

class DNSHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored key ends in a newline while the header test expects it without one, so each
    // request also relies on the key being trimmed.
    ASSERT_TRUE(base::WriteFileAtomic(KeyPath(), std::string(kKey) + "\n", {.Mode = 0600}));
  }
  std::string KeyPath() const { return dir_.Join("pdns-api.key"); }
  // Path gives a request's path without the API's base.
  static std::string Path(const httpclient::Request& r) { return r.URL.substr(r.URL.find("/api/")); }

  // The order of these members matters: manager_ refers to http_ and runner_ and takes its paths
  // from dir_, and handlers_ refers to manager_, so each must be built before the one that uses
  // it.
  testutil::TempDir dir_;
  FakeHTTP http_;
  testutil::FakeRunner runner_;
  // The port is set explicitly because the default is 881; the URLs expected below carry 8081.
  powerdns::Manager manager_{http_, runner_,
                             powerdns::Config{.APIKeyPath = KeyPath(),
                                              .DropInDir = dir_.Join("pdns.d"),
                                              .DataDir = dir_.Join("lib"),
                                              .APIPort = 8081}};
  Handlers handlers_{Deps{.Logger = base::Logger::Discard(), .PowerDNS = manager_}};
  base::Context ctx_;
};

// The text of a handler's failure, or "" when it succeeded.
template <typename R>
std::string ErrorText(const base::Result<R>& r) {
  // Success gives an empty text, so a case that wants a message also fails when the handler
  // unexpectedly succeeds.
  return r ? std::string() : r.error().Message();
}

TEST_F(DNSHandlersTest, RequiredFieldsAreCheckedBeforeTheServerIsAsked) {
  struct Case {
    std::string Name;
    // Each handler has its own request and result types; the function reduces them to an error
    // text so that one table can hold them all.
    std::function<std::string(Handlers&, const base::Context&)> Call;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"zone without name",
       [](Handlers& h, const base::Context& c) {
         return ErrorText(h.CreateDNSZone(c, {.Nameservers = {"ns1.example.net"}}));
       },
       "create_dns_zone: zone is required"},
      {"zone without name servers",
       [](Handlers& h, const base::Context& c) {
         return ErrorText(h.CreateDNSZone(c, {.Zone = "example.com"}));
       },
       "create_dns_zone: at least one nameserver is required"},
      {"delete without zone",
       [](Handlers& h, const base::Context& c) { return ErrorText(h.DeleteDNSZone(c, {})); },
       "delete_dns_zone: zone is required"},
      {"get without zone", [](Handlers& h, const base::Context& c) { return ErrorText(h.GetDNSZone(c, {})); },
       "get_dns_zone: zone is required"},
      {"upsert without content",
       [](Handlers& h, const base::Context& c) {
         // Neither Content nor Contents is given here; either one alone would pass the check.
         return ErrorText(h.UpsertDNSRecord(c, {.Zone = "example.com", .Name = "example.com", .Type = "A"}));
       },
       "upsert_dns_record: zone, name, type, and content are required"},
      {"upsert without type",
       [](Handlers& h, const base::Context& c) {
         return ErrorText(
             h.UpsertDNSRecord(c, {.Zone = "example.com", .Name = "example.com", .Content = "x"}));
       },
       "upsert_dns_record: zone, name, type, and content are required"},
      {"delete record without name",
       [](Handlers& h, const base::Context& c) {
         return ErrorText(h.DeleteDNSRecord(c, {.Zone = "example.com", .Type = "A"}));
       },
       "delete_dns_record: zone, name, and type are required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Call(handlers_, ctx_), c.Want) << c.Name;
  }
  // Nothing clears the recorded requests in between, so one look at the end covers the whole
  // table.
  EXPECT_TRUE(http_.Requests.empty());
}

// What the server could not take, or would serve wrongly, is refused with the reason.
TEST_F(DNSHandlersTest, RecordsTheServerCannotTakeAreRefused) {
  struct Case {
    std::string Name;
    rpc::UpsertDNSRecordReq Req;
    std::string Want;
  };
  // These requests have every required field, so they pass the handler and fail in the manager,
  // hence "powerdns:" after the method's name. A suffix match alone is not enough for a name:
  // badexample.com ends in example.com but has no dot before it. The TTL 2147483648 is 2^31, one
  // above the maximum. For the zone ".." the complaint is about the zone, although the record's
  // name lies outside it too. In the last case Contents is not empty, so only a look at its
  // entries finds the empty one.
  const std::vector<Case> cases = {
      {"name in another zone",
       {.Zone = "example.com", .Name = "www.example.org", .Type = "A", .Content = "192.0.2.1"},
       R"(upsert_dns_record: powerdns: record name "www.example.org" is outside zone "example.com")"},
      {"name that only ends like the zone",
       {.Zone = "example.com", .Name = "badexample.com", .Type = "A", .Content = "192.0.2.1"},
       R"(upsert_dns_record: powerdns: record name "badexample.com" is outside zone "example.com")"},
      {"parent of the zone",
       {.Zone = "shop.example.com", .Name = "example.com.", .Type = "A", .Content = "192.0.2.1"},
       R"(upsert_dns_record: powerdns: record name "example.com." is outside zone "shop.example.com")"},
      {"ttl with the top bit set",
       {.Zone = "example.com",
        .Name = "example.com",
        .Type = "A",
        .TTL = 2147483648U,
        .Content = "192.0.2.1"},
       "upsert_dns_record: powerdns: ttl 2147483648 is above the maximum 2147483647"},
      {"empty label",
       {.Zone = "example.com", .Name = "a..example.com", .Type = "A", .Content = "192.0.2.1"},
       R"(upsert_dns_record: powerdns: record name "a..example.com" has an empty label)"},
      {"zone of dots",
       {.Zone = "..", .Name = "example.com", .Type = "A", .Content = "192.0.2.1"},
       R"(upsert_dns_record: powerdns: zone ".." has an empty label)"},
      {"empty record among the set",
       {.Zone = "example.com", .Name = "example.com", .Type = "TXT", .Contents = {R"("a")", ""}},
       "upsert_dns_record: powerdns: record set example.com TXT has an empty record"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(handlers_.UpsertDNSRecord(ctx_, c.Req)), c.Want) << c.Name;
  }
  // Without Contents the deletion takes another manager call than the upserts above, and the name
  // must be held to the zone there too.
  EXPECT_EQ(ErrorText(handlers_.DeleteDNSRecord(
                ctx_, {.Zone = "example.com", .Name = "mail.example.net", .Type = "MX"})),
            R"(delete_dns_record: powerdns: record name "mail.example.net" is outside zone "example.com")");
  EXPECT_TRUE(http_.Requests.empty());
}

TEST_F(DNSHandlersTest, UpsertSendsTheWholeSetOfItsNameAndType) {
  struct Case {
    std::string Name;
    rpc::UpsertDNSRecordReq Req;
    std::string WantBody;
  };
  // A TTL of 0 is sent as 3600, and a given one, such as 300, as it is. Making a host absolute
  // only adds the final dot: "10 mail" becomes "10 mail.", not a name inside the zone. TXT text
  // keeps its quotes, which JSON escapes. In the MX pair Content repeats one entry of Contents and
  // adds nothing to the set. Of the three NS entries the first two become equal once the dot is
  // added, so two are sent, in their first order.
  const std::vector<Case> cases = {
      {"ttl 0 is the default, names absolute",
       {.Zone = "example.com", .Name = "www.example.com", .Type = "A", .Content = "192.0.2.1"},
       R"({"rrsets":[{"name":"www.example.com.","type":"A","ttl":3600,"changetype":"REPLACE",)"
       R"("records":[{"content":"192.0.2.1","disabled":false}]}]})"},
      {"MX host made absolute",
       {.Zone = "example.com.", .Name = "example.com.", .Type = "MX", .TTL = 300, .Content = "10 mail"},
       R"({"rrsets":[{"name":"example.com.","type":"MX","ttl":300,"changetype":"REPLACE",)"
       R"("records":[{"content":"10 mail.","disabled":false}]}]})"},
      {"TXT unchanged",
       {.Zone = "example.com", .Name = "example.com", .Type = "TXT", .Content = R"("v=spf1 -all")"},
       R"({"rrsets":[{"name":"example.com.","type":"TXT","ttl":3600,"changetype":"REPLACE",)"
       R"("records":[{"content":"\"v=spf1 -all\"","disabled":false}]}]})"},
      {"two MX records of one name both kept, in order",
       {.Zone = "example.com",
        .Name = "example.com",
        .Type = "MX",
        .Content = "20 mx2.example.com",
        .Contents = {"10 mx1.example.com", "20 mx2.example.com"}},
       R"({"rrsets":[{"name":"example.com.","type":"MX","ttl":3600,"changetype":"REPLACE",)"
       R"("records":[{"content":"10 mx1.example.com.","disabled":false},)"
       R"({"content":"20 mx2.example.com.","disabled":false}]}]})"},
      {"a record named twice is sent once",
       {.Zone = "example.com",
        .Name = "example.com",
        .Type = "NS",
        .Contents = {"ns1.example.net", "ns1.example.net.", "ns2.example.net"}},
       R"({"rrsets":[{"name":"example.com.","type":"NS","ttl":3600,"changetype":"REPLACE",)"
       R"("records":[{"content":"ns1.example.net.","disabled":false},)"
       R"({"content":"ns2.example.net.","disabled":false}]}]})"},
  };
  for (const Case& c : cases) {
    // The fixture is shared by all cases, so the earlier requests are dropped to let the count
    // below speak for this case alone.
    http_.Requests.clear();
    ASSERT_TRUE(handlers_.UpsertDNSRecord(ctx_, c.Req)) << c.Name;
    // This has to stop the test when no request was made, because the next line takes the first
    // element.
    ASSERT_EQ(http_.Requests.size(), 1U) << c.Name;
    const httpclient::Request& r = http_.Requests[0];
    EXPECT_EQ(r.Method, "PATCH") << c.Name;
    // The zone ends in a dot in the URL whether the request wrote "example.com" or "example.com.".
    EXPECT_EQ(r.URL, std::string("http://127.0.0.1:8081") + std::string(kZones) + "/example.com.") << c.Name;
    EXPECT_EQ(r.Body, c.WantBody) << c.Name;
    // The headers are compared as an ordered list, so their order counts as well as their content.
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-API-Key", std::string(kKey)},
                                                                      {"Content-Type", "application/json"}};
    EXPECT_EQ(r.Headers, headers) << c.Name;
  }
}

TEST_F(DNSHandlersTest, DeleteLeavesTheRestOfTheSetOrDeletesIt) {
  // With no Contents the whole set goes: the body below has the change type DELETE and neither a
  // TTL nor records.
  ASSERT_TRUE(handlers_.DeleteDNSRecord(ctx_, {.Zone = "example.com", .Name = "example.com", .Type = "TXT"}));
  // Contents is what remains, so this is sent as a replacement holding only "b", with the
  // request's TTL of 600.
  ASSERT_TRUE(handlers_.DeleteDNSRecord(
      ctx_,
      {.Zone = "example.com", .Name = "example.com", .Type = "TXT", .TTL = 600, .Contents = {R"("b")"}}));
  ASSERT_EQ(http_.Requests.size(), 2U);
  EXPECT_EQ(http_.Requests[0].Body,
            R"({"rrsets":[{"name":"example.com.","type":"TXT","changetype":"DELETE"}]})");
  EXPECT_EQ(http_.Requests[1].Body,
            R"({"rrsets":[{"name":"example.com.","type":"TXT","ttl":600,"changetype":"REPLACE",)"
            R"("records":[{"content":"\"b\"","disabled":false}]}]})");
}

TEST_F(DNSHandlersTest, CreateZoneOnAnExistingZoneReplacesItsSets) {
  // The replies follow the manager's steps: 409 to the POST that creates the zone, 204 to the
  // PATCH of its sets, and the zone itself to the GET. The fourth request, the PATCH of the SOA,
  // finds the script empty and gets the default 204.
  http_.Replies.push_back(httpclient::Response{.Status = 409, .Body = "Conflict"});
  http_.Replies.push_back(httpclient::Response{.Status = 204});
  http_.Replies.push_back(httpclient::Response{
      .Status = 200,
      .Body =
          R"({"name":"example.com.","kind":"Native","serial":2024010105,"rrsets":[{"name":"example.com.",)"
          R"("type":"SOA","ttl":3600,"records":[{"content":"a.misconfigured.dns.server.invalid. )"
          R"(hostmaster.example.com. 2024010105 7200 900 1209600 300","disabled":false}]}]})"});
  // One name server comes with a final dot and one without, and the address has a dot before its
  // @, so both spellings are covered. No IPv6 address is given, so no AAAA set may appear.
  ASSERT_TRUE(handlers_.CreateDNSZone(ctx_, {.Zone = "example.com",
                                             .Nameservers = {"ns1.example.net", "ns2.example.net."},
                                             .AdminEmail = "dns.admin@example.org",
                                             .InitialA = "192.0.2.1"}));
  ASSERT_EQ(http_.Requests.size(), 4U);
  // The array is left open on purpose: the POST adds a comma, the SOA and the closing bracket,
  // while the PATCH closes it straight away.
  const std::string rrsets =
      R"([{"name":"example.com.","type":"NS","ttl":3600,"changetype":"REPLACE",)"
      R"("records":[{"content":"ns1.example.net.","disabled":false},{"content":"ns2.example.net.","disabled":false}]},)"
      R"({"name":"example.com.","type":"A","ttl":3600,"changetype":"REPLACE",)"
      R"("records":[{"content":"192.0.2.1","disabled":false}]})";
  // The %s takes the serial and the four timers, the only part in which the two SOA records
  // differ. The doubled backslash is JSON's spelling of the single one that keeps the dot in
  // dns.admin from separating labels.
  const std::string soa =
      R"({"name":"example.com.","type":"SOA","ttl":3600,"changetype":"REPLACE","records":)"
      R"([{"content":"ns1.example.net. dns\\.admin.example.org. %s","disabled":false}]})";
  EXPECT_EQ(http_.Requests[0].Method, "POST");
  EXPECT_EQ(Path(http_.Requests[0]), kZones);
  // A new zone is sent with serial 0 and the default timers.
  EXPECT_EQ(http_.Requests[0].Body, R"({"name":"example.com.","kind":"Native","rrsets":)" + rrsets + "," +
                                        base::Format(base::RuntimeFormat(soa), "0 10800 3600 604800 3600") +
                                        "]}");
  EXPECT_EQ(http_.Requests[1].Method, "PATCH");
  EXPECT_EQ(Path(http_.Requests[1]), std::string(kZones) + "/example.com.");
  // The SOA is missing from this change because its serial and timers first have to be read from
  // the existing zone.
  EXPECT_EQ(http_.Requests[1].Body, R"({"rrsets":)" + rrsets + "]}");
  // The zone keeps its serial and timers; only the names in its SOA change.
  EXPECT_EQ(http_.Requests[2].Method, "GET");
  EXPECT_EQ(http_.Requests[3].Method, "PATCH");
  // The serial 2024010105 and the timers come from the reply to the GET, while the placeholder
  // primary gives way to the first name server asked for.
  EXPECT_EQ(
      http_.Requests[3].Body,
      R"({"rrsets":[)" + base::Format(base::RuntimeFormat(soa), "2024010105 7200 900 1209600 300") + "]}");
}

TEST_F(DNSHandlersTest, SetSOAKeepsTheZonesSerialAndTimers) {
  // This reply has no serial member of its own, so 2026010203 can only come from the third field
  // of the SOA's content.
  http_.Replies.push_back(httpclient::Response{
      .Status = 200,
      .Body = R"({"name":"example.com.","kind":"Native","rrsets":[{"name":"example.com.","type":"SOA",)"
              R"("ttl":3600,"records":[{"content":"ns1.old.test. old.old.test. 2026010203 10800 3600 604800 )"
              R"(3600","disabled":false}]}]})"});
  ASSERT_TRUE(handlers_.SetDNSZoneSOA(
      ctx_, {.Zone = "example.com", .PrimaryNS = "ns1.new.test", .AdminEmail = "hostmaster@new.test"}));
  // Changing the SOA takes a read and then a write, since the new record is put together from the
  // old one's numbers.
  ASSERT_EQ(http_.Requests.size(), 2U);
  EXPECT_EQ(Path(http_.Requests[0]), std::string(kZones) + "/example.com.");
  EXPECT_EQ(http_.Requests[1].Body,
            R"({"rrsets":[{"name":"example.com.","type":"SOA","ttl":3600,"changetype":"REPLACE","records":)"
            R"([{"content":"ns1.new.test. hostmaster.new.test. 2026010203 10800 3600 604800 3600",)"
            R"("disabled":false}]}]})");
  EXPECT_EQ(ErrorText(handlers_.SetDNSZoneSOA(ctx_, {.Zone = "example.com"})),
            "set_dns_zone_soa: zone and primary_ns are required");
}

TEST_F(DNSHandlersTest, SOAContactOfAnEmailAddress) {
  // An SOA writes a mailbox as a domain name: the @ becomes a dot, and a dot before the @ is
  // escaped so that it stays part of the first label. Spaces around the address are dropped. An
  // address that cannot be used, being empty, without an @, with two of them or with a space
  // inside, falls back to hostmaster in the zone.
  const struct {
    std::string Email, Want;
  } cases[] = {
      {"hostmaster@example.com", "hostmaster.example.com."},
      {" dns.admin@example.org ", "dns\\.admin.example.org."},
      {"", "hostmaster.zone.test."},
      {"no-at-sign", "hostmaster.zone.test."},
      {"a@b@c", "hostmaster.zone.test."},
      {"a b@c.test", "hostmaster.zone.test."},
  };
  for (const auto& c : cases) EXPECT_EQ(powerdns::SOAContact(c.Email, "zone.test"), c.Want) << c.Email;
}

// What the server refuses reaches the panel with a code it can put in words; the server's
// own text stays in the message for an administrator.
TEST_F(DNSHandlersTest, RefusedSetsAnswerWithACodeOfTheirOwn) {
  // The first two bodies hold the phrases that the handler's code looks for; the third holds
  // neither and so gets the general code.
  const struct {
    std::string Body, Code;
  } cases[] = {
      {R"({"error": "RRset www.example.com. IN CNAME: Conflicts with pre-existing RRset"})",
       "dns_record_conflict"},
      {R"({"error": "Record m.example.com./MX 'bogus': Parsing record content (try 'pdnsutil check-zone'): x"})",
       "dns_bad_content"},
      {R"({"error": "something else"})", "dns_refused"},
  };
  for (const auto& c : cases) {
    http_.Replies.push_back(httpclient::Response{.Status = 422, .Body = c.Body});
    auto r = handlers_.UpsertDNSRecord(
        ctx_,
        {.Zone = "example.com", .Name = "www.example.com", .Type = "CNAME", .Content = "x.example.net"});
    ASSERT_FALSE(r) << c.Code;
    // As gives a null pointer when the error carries no answer code, so the pointer is checked
    // before its Code is read.
    const auto* coded = r.error().As<rpc::AnswerCode>();
    ASSERT_NE(coded, nullptr) << c.Code;
    EXPECT_EQ(coded->Code, c.Code);
  }
  // A 500 says that the server failed, not that it turned the record down, so the same call must
  // now answer without a code.
  http_.Replies.push_back(httpclient::Response{.Status = 500, .Body = "boom"});
  auto r = handlers_.UpsertDNSRecord(
      ctx_, {.Zone = "example.com", .Name = "a.example.com", .Type = "A", .Content = "192.0.2.1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<rpc::AnswerCode>(), nullptr) << "a failing server is no refusal";
}

TEST_F(DNSHandlersTest, ServerFailuresReachTheCallerWithTheirAnswer) {
  // The body ends in a newline, but the message expected below ends in "boom": the server's text
  // is trimmed before it is quoted.
  http_.Replies.push_back(httpclient::Response{.Status = 500, .Body = "boom\n"});
  EXPECT_EQ(
      ErrorText(handlers_.CreateDNSZone(ctx_, {.Zone = "example.com", .Nameservers = {"ns1.example.net"}})),
      "create_dns_zone: powerdns: create zone example.com: "
      "powerdns: POST /api/v1/servers/localhost/zones returned 500: boom");
  // No status exists when the connection fails, so the message gives the transport's error after
  // the step that was under way.
  http_.Replies.push_back(base::New("connection refused"));
  EXPECT_EQ(ErrorText(handlers_.UpsertDNSRecord(
                ctx_, {.Zone = "example.com", .Name = "example.com", .Type = "A", .Content = "192.0.2.1"})),
            "upsert_dns_record: powerdns: patch zone example.com.: connection refused");
  // A 422 counts as a deletion already done only when it says that the domain was not found; with
  // this text it stays a failure.
  http_.Replies.push_back(httpclient::Response{.Status = 422, .Body = R"({"error": "bad content"})"});
  EXPECT_EQ(ErrorText(handlers_.DeleteDNSZone(ctx_, {.Zone = "example.com"})),
            R"(delete_dns_zone: powerdns: delete zone example.com: powerdns: DELETE )"
            R"(/api/v1/servers/localhost/zones/example.com. returned 422: {"error": "bad content"})");
}

TEST_F(DNSHandlersTest, DeletingAZoneTheServerDoesNotKnowSucceeds) {
  // The two replies are the two ways an unknown zone is reported, a plain 404 and a 422 with this
  // wording; each answers one of the calls below.
  http_.Replies.push_back(httpclient::Response{.Status = 404, .Body = "Not Found"});
  http_.Replies.push_back(
      httpclient::Response{.Status = 422, .Body = R"({"error": "Could not find domain"})"});
  EXPECT_TRUE(handlers_.DeleteDNSZone(ctx_, {.Zone = "gone.example"}));
  EXPECT_TRUE(handlers_.DeleteDNSZone(ctx_, {.Zone = "gone.example"}));
}

// A zone name is one path segment, whatever it holds.
TEST_F(DNSHandlersTest, ZoneNamesAreEscapedIntoOnePathSegment) {
  ASSERT_TRUE(handlers_.DeleteDNSZone(ctx_, {.Zone = "x/b?c#d%2e.test"}));
  ASSERT_EQ(http_.Requests.size(), 1U);
  // The slash, question mark and hash would otherwise end the segment or the path. The percent
  // sign is escaped as well: "%2e" is sent as "%252e", which decodes to the same three characters
  // and not to a dot.
  EXPECT_EQ(Path(http_.Requests[0]), std::string(kZones) + "/x%2Fb%3Fc%23d%252e.test.");
}

TEST_F(DNSHandlersTest, GetZoneFlattensTheSetsAndRepeatsTheZoneAsAsked) {
  // The second name server is disabled, yet it is expected in the answer, which has no field to
  // tell it apart.
  http_.Replies.push_back(httpclient::Response{
      .Status = 200,
      .Body =
          R"({"name":"example.com.","kind":"Native","serial":2024050102,"rrsets":[)"
          R"({"name":"example.com.","type":"NS","ttl":3600,"records":[{"content":"ns1.example.net.","disabled":false},)"
          R"({"content":"ns2.example.net.","disabled":true}]},)"
          R"({"name":"www.example.com.","type":"A","ttl":60,"records":[{"content":"192.0.2.1","disabled":false}]}]})"});
  auto zone = handlers_.GetDNSZone(ctx_, {.Zone = "example.com"});
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(http_.Requests[0].Method, "GET");
  EXPECT_TRUE(http_.Requests[0].Body.empty());
  // The zone comes back as the caller wrote it, without a dot, while the record names keep the
  // server's absolute form.
  EXPECT_EQ(zone->Zone, "example.com");
  EXPECT_EQ(zone->Serial, 2024050102U);
  const std::vector<rpc::DNSRecordInfo> want = {
      {.Name = "example.com.", .Type = "NS", .TTL = 3600, .Content = "ns1.example.net."},
      {.Name = "example.com.", .Type = "NS", .TTL = 3600, .Content = "ns2.example.net."},
      {.Name = "www.example.com.", .Type = "A", .TTL = 60, .Content = "192.0.2.1"},
  };
  EXPECT_EQ(zone->Records, want);
}

TEST_F(DNSHandlersTest, BeforeInstallationThereIsNoKey) {
  // The fixture has already written a key, so the state before installation is made by removing
  // it; if that failed, the test would prove nothing.
  ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
  const std::string got = ErrorText(handlers_.GetDNSZone(ctx_, {.Zone = "example.com"}));
  // Only the beginning is compared, because the rest depends on the temporary path and the
  // system's error text.
  EXPECT_TRUE(got.starts_with("get_dns_zone: powerdns: read api key: ")) << got;
  EXPECT_TRUE(http_.Requests.empty());
}

// A server never installed holds no zone: removing one is done at once, so that accounts and
// domains made before DNS was installed can still be deleted.
TEST_F(DNSHandlersTest, BeforeInstallationAZoneRemovalHasNothingToDo) {
  ASSERT_EQ(::unlink(KeyPath().c_str()), 0);
  // The same missing key that makes GetDNSZone fail counts as success here.
  auto done = handlers_.DeleteDNSZone(ctx_, {.Zone = "example.com"});
  EXPECT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(http_.Requests.empty());
}

// A key written by hand is taken as it is, trimmed; the drop-in carries it.
TEST_F(DNSHandlersTest, InstallKeepsAKeyThatExists) {
  // This replaces the fixture's key with one that has blanks and empty lines around it, to show
  // that trimming affects what is used and not the file.
  ASSERT_TRUE(base::WriteFileAtomic(KeyPath(), "  handmade-key \n\n", {.Mode = 0600}));
  auto done = handlers_.InstallPowerDNS(ctx_, {});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done->AlreadyInstalled) << "the drop-in was new";
  EXPECT_EQ(done->APIKey, "handmade-key");
  const std::string dropin = base::ReadFile(dir_.Join("pdns.d/vestrion.conf")).value_or("");
  // The newlines on both sides make this match a whole line, so a blank left around the key would
  // fail it.
  EXPECT_NE(dropin.find("\napi-key=handmade-key\n"), std::string::npos) << dropin;
  EXPECT_EQ(base::ReadFile(KeyPath()).value_or(""), "  handmade-key \n\n") << "the key file is left alone";
}

TEST_F(DNSHandlersTest, InstallStopsAtTheFirstFailingStep) {
  struct Case {
    std::string Name;
    // It is matched as the beginning of the command line, so arguments may follow.
    std::string Fails;  // the command that fails
    testutil::FakeRunner::Reply Reply;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"packages",
       "apt-get install",
       {.Err = "E: Unable to locate package\n", .ExitCode = 100},
       "install_powerdns: powerdns: apt-get install: exit status 100 (E: Unable to locate package)"},
      {"restart",
       "systemctl restart pdns",
       {.Err = "Job for pdns.service failed.\n", .ExitCode = 1},
       "install_powerdns: powerdns: restart: exit status 1 (Job for pdns.service failed.)"},
      {"service",
       "systemctl enable",
       {.Err = "Failed to enable unit\n", .ExitCode = 1},
       "install_powerdns: powerdns: enable service: exit status 1 (Failed to enable unit)"},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory and runner, because a drop-in or a scripted failure left by
    // the case before would change which steps run.
    testutil::TempDir dir;
    testutil::FakeRunner runner;
    // A failing dpkg query makes the packages look absent, so that the installation goes on to
    // apt-get.
    runner.On("dpkg -s", {.ExitCode = 1});
    runner.On(c.Fails, c.Reply);
    powerdns::Manager m(http_, runner,
                        powerdns::Config{.APIKeyPath = dir.Join("etc/vestrion/pdns-api.key"),
                                         .DropInDir = dir.Join("pdns.d"),
                                         .DataDir = dir.Join("lib")});
    Handlers h(Deps{.Logger = base::Logger::Discard(), .PowerDNS = m});
    EXPECT_EQ(ErrorText(h.InstallPowerDNS(ctx_, {})), c.Want) << c.Name;
    const Lines calls = runner.CallLines();
    // The failing command must be the last one recorded, which shows that no later step ran. The
    // check for an empty list comes first because back() needs an element.
    EXPECT_TRUE(!calls.empty() && calls.back().starts_with(c.Fails)) << c.Name;
  }
}

// The registered names decode their params, and InstallPowerDNS reads none.
TEST_F(DNSHandlersTest, RegisteredMethodsAnswerOverTheDispatcher) {
  Dispatcher d(std::nullopt);
  handlers_.Register(d);
  // The expected list is alphabetical and not in the order of Register, where InstallPowerDNS
  // comes first.
  const std::vector<std::string> names = {"CreateDNSZone",  "DeleteDNSRecord", "DeleteDNSZone",
                                          "GetDNSZone",     "InstallPowerDNS", "SetDNSZoneSOA",
                                          "UpsertDNSRecord"};
  EXPECT_EQ(d.Methods(), names);
  // A TTL of -1 does not fit the unsigned field, so decoding fails before the handler runs; the
  // prefix is the name given at registration, not the method name in the request.
  const rpc::Response bad = d.Dispatch(
      ctx_, rpc::Request{.Method = "UpsertDNSRecord", .Params = base::json::RawJson{R"({"ttl":-1})"}});
  ASSERT_TRUE(bad.Error);
  EXPECT_TRUE(bad.Error->Message.starts_with("upsert_dns_record: bad params: ")) << bad.Error->Message;
}

// An install of an earlier agent had the API on 127.0.0.1:8081, a port any local process
// could take while the server restarted, and then received the key. The agent's start moves
// it onto the drop-in an install writes now, with the key it had, and restarts the server; a
// second start changes nothing, and a drop-in or a server this agent did not install stays
// as it is. A failed restart is logged, not fatal.
TEST_F(DNSHandlersTest, StartMovesAnEarlierInstallsAPIOffItsFormerPort) {
  testutil::TempDir dir;
  const powerdns::Config config{
      .APIKeyPath = KeyPath(), .DropInDir = dir.Join("pdns.d"), .DataDir = dir.Join("lib")};
  // The test needs the default port to differ from 8081, or there would be nothing to move. Ports
  // below 1024 are by default closed to ordinary accounts on Linux, which is the point of the
  // move.
  ASSERT_EQ(config.APIPort, 881);
  testutil::FakeRunner runner;
  powerdns::Manager current(http_, runner, config);
  powerdns::Config earlier_config = config;
  earlier_config.APIPort = 8081;
  // The old drop-in is rendered by a manager that differs only in its port, so it is text an
  // install would have written and not a hand-made imitation.
  const std::string earlier = powerdns::Manager(http_, runner, earlier_config).RenderDropIn(kKey);
  const std::string drop_in = current.DropInPath();
  ASSERT_TRUE(base::MkdirAll(config.DropInDir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(drop_in, earlier, {.Mode = 0640}));
  auto log = std::make_shared<base::MemorySink>();
  Handlers h(Deps{.Logger = base::Logger(log), .PowerDNS = current});

  h.Start(ctx_);
  EXPECT_EQ(base::ReadFile(drop_in).value_or(""), current.RenderDropIn(kKey));
  // The comparison above uses RenderDropIn on one side, so the port is also looked for as literal
  // text.
  EXPECT_NE(current.RenderDropIn(kKey).find("webserver-port=881\n"), std::string::npos);
  // The list is exact: the file's ownership is set before the restart that makes the server read
  // it, and nothing else runs.
  EXPECT_EQ(runner.CallLines(), (Lines{"chown root:pdns " + drop_in, "systemctl restart pdns"}));
  ASSERT_FALSE(log->Lines().empty());
  EXPECT_NE(log->Lines().back().find("listens on a port no account can take"), std::string::npos);

  h.Start(ctx_);
  // The count is still the two commands of the first start, as the runner keeps its calls for the
  // whole test.
  EXPECT_EQ(runner.CallLines().size(), 2U) << "nothing to move the second time";

  // This file names the old port too, but it is not the text an install wrote, so the port alone
  // must not cause a rewrite.
  const std::string by_hand = "launch=lmdb\nwebserver-port=8081\n";
  ASSERT_TRUE(base::WriteFileAtomic(drop_in, by_hand));
  h.Start(ctx_);
  EXPECT_EQ(base::ReadFile(drop_in).value_or(""), by_hand);
  EXPECT_EQ(runner.CallLines().size(), 2U);

  // The old drop-in is put back because only a start with something to move reaches the restart
  // that is now made to fail.
  ASSERT_TRUE(base::WriteFileAtomic(drop_in, earlier, {.Mode = 0640}));
  runner.On("systemctl restart pdns", {.Err = "bind failed\n", .ExitCode = 1});
  h.Start(ctx_);
  // Start returns nothing, so the log is where its failure can be seen.
  EXPECT_NE(log->Lines().back().find("powerdns: restart: exit status 1 (bind failed)"), std::string::npos)
      << log->Lines().back();
}

}  // namespace
}  // namespace vestrion::agent::dns
