/*
 * Pins the wire form of the RPC records: the exact JSON text they encode to, what decoding accepts
 * or refuses, and that default records survive a round trip. The encoding tests fill tables of
 * EncodeCase and hand them to RunEncodeCases, which encodes through JSON and compares whole
 * strings, so key order, spacing and left-out keys all count. DecodingRules goes the other way,
 * from literal text to records or to a refusal. The last test draws its record types from the
 * method table in methods.inc, so rows added there are covered without a change here. The tests
 * share no state and need no order among themselves.
 */
#include "pkg/rpc/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vestrion::rpc {
namespace {

// Turns a marshal error into ordinary text instead of aborting, so the comparison with the wanted
// JSON fails and shows the error message in its place.
template <typename T>
std::string JSON(const T& v) {
  auto text = base::json::Marshal(v);
  return text ? *text : "marshal failed: " + text.error().Message();
}

// Copies the characters one by one into bytes, without a terminating zero: "hello" gives five
// bytes and "{}" gives two.
std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The text must be valid RFC 3339, because the parse result is dereferenced without a test; use it
// with literals known to parse.
base::Time At(std::string_view text) {
  return *base::ParseRFC3339(text);
}

// One row of an encoding table. Want is the full expected text, not a fragment, so a field added
// to a record or moved within it changes the rows that write it.
struct EncodeCase {
  std::string Name;
  // Holds the encoding as a callable, so that it runs inside the loop of RunEncodeCases, under the
  // trace that names the case, and not while the table is built.
  std::function<std::string()> Encode;
  std::string Want;
};

// Runs the cases in table order before it returns, so lambdas may capture the calling test's
// locals by reference. EXPECT_EQ lets the remaining cases run after a mismatch.
void RunEncodeCases(const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Encode(), c.Want);
  }
}

// Besides the records themselves, this table fixes how bytes are written: the five bytes of
// "hello" become the eight characters "aGVsbG8=", and an empty content becomes "" and not null. An
// empty list of untagged uids, by contrast, is null.
TEST(MessagesTest, AccountSSHAndFileRecords) {
  // The wanted text is built with JSON(limits) too, so the first case checks where the limits sit
  // inside the request, not the key names of Limits itself.
  types::Limits limits;
  limits.CPUQuotaPercent = 100;
  limits.MemoryMaxBytes = 536870912;
  const FSEntry file{.Name = "index.php",
                     .Path = "public_html/index.php",
                     .IsDir = false,
                     .Size = 12,
                     .Mode = 33188,
                     .Modified = 1714550400,
                     .IsSymlink = false};
  // Differs from the file entry in having IsSymlink set, so that one listing shows both forms of
  // that key.
  const FSEntry link{.Name = "logs",
                     .Path = "logs",
                     .IsDir = true,
                     .Size = 4096,
                     .Mode = 16877,
                     .Modified = 1714550400,
                     .IsSymlink = true};
  RunEncodeCases({
      {"limits travel whole, shell left out when empty",
       [&] {
         // An empty Shell drops the "shell" key altogether, so the object closes right after the
         // limits.
         return JSON(CreateAccountReq{.Username = "alice", .UID = 1001, .Limits = limits, .Shell = ""});
       },
       R"({"username":"alice","uid":1001,"limits":)" + JSON(limits) + "}"},
      {"directory entries, is_symlink only when set",
       [&] {
         // The false flags are treated differently: "is_dir":false is written for the first entry,
         // while its "is_symlink" is left out. The second entry, with the flag set, gains the key
         // at its end.
         return JSON(FSListResp{.Path = ".", .Entries = {file, link}});
       },
       R"({"path":".","entries":[{"name":"index.php","path":"public_html/index.php","is_dir":false,"size":12,)"
       R"("mode":33188,"modified":1714550400},{"name":"logs","path":"logs","is_dir":true,"size":4096,)"
       R"("mode":16877,"modified":1714550400,"is_symlink":true}]})"},
      {"bytes as padded base64",
       [] { return JSON(FSReadResp{.Content = Bytes("hello"), .Size = 5, .Mode = 33188, .Modified = 1}); },
       R"({"content":"aGVsbG8=","size":5,"mode":33188,"modified":1})"},
      {"empty bytes are never null", [] { return JSON(FSDownloadReadResp{}); },
       R"({"content":"","eof":false,"size":0})"},
      {"untagged uids null when empty",
       [] { return JSON(HostQuotaInspectResp{.Hint = "could not inspect /home: boom"}); },
       R"({"pquota_active":false,"fstype":"","mount_source":"","is_separate_mount":false,"loop_backed":false,)"
       R"("untagged_uids":null,"hint":"could not inspect /home: boom"})"},
      {"upload start leaves out size, mode and overwrite",
       [] { return JSON(FSUploadStartReq{.UID = 1001, .Path = "a.txt"}); }, R"({"uid":1001,"path":"a.txt"})"},
      {"record without fields", [] { return JSON(DeleteAccountResp{}); }, "{}"},
      {"ssh status",
       [] { return JSON(SSHStatusResp{.Installed = true, .SnippetPresent = true, .WrapperPresent = true}); },
       R"({"installed":true,"snippet_present":true,"wrapper_present":true,"sshd_active":false})"},
      {"ping", [] { return JSON(PingResp{.ServerTime = "2024-05-01T12:00:00.5+02:00"}); },
       R"({"server_time":"2024-05-01T12:00:00.5+02:00"})"},
  });
}

TEST(MessagesTest, WebPHPAndDNSRecords) {
  RunEncodeCases({
      {"domain config without its optional keys",
       [] {
         // Leaves the optional fields at their defaults. Their keys disappear, yet "has_ssl":false
         // stays, so a reader can count on that key.
         return JSON(CreateDomainConfigReq{.Domain = "example.com",
                                           .UID = 1001,
                                           .Username = "alice",
                                           .DocumentRoot = "/home/u1001/public_html",
                                           .PHPVersion = "8.3"});
       },
       R"({"domain":"example.com","uid":1001,"username":"alice","document_root":"/home/u1001/public_html",)"
       R"("php_version":"8.3","has_ssl":false})"},
      {"domain config with every key",
       [] {
         // Gives each optional key of the case above a value other than its default, which also
         // fixes its place: "aliases" comes between "domain" and "uid", and "extensions" follows
         // the key path.
         return JSON(CreateDomainConfigReq{.Domain = "example.com",
                                           .Aliases = {"www.example.com"},
                                           .UID = 1001,
                                           .Username = "alice",
                                           .DocumentRoot = "/d",
                                           .PHPVersion = "8.4",
                                           .HasSSL = true,
                                           .SSLCertPath = "/c.pem",
                                           .SSLKeyPath = "/k.pem",
                                           .Extensions = {"intl"},
                                           .WAFDisabled = true,
                                           .CacheEnabled = true,
                                           .CacheTTL = 60,
                                           .FPMWarmWorkers = 2});
       },
       R"({"domain":"example.com","aliases":["www.example.com"],"uid":1001,"username":"alice",)"
       R"("document_root":"/d","php_version":"8.4","has_ssl":true,"ssl_cert_path":"/c.pem",)"
       R"("ssl_key_path":"/k.pem","extensions":["intl"],"waf_disabled":true,"cache_enabled":true,)"
       R"("cache_ttl":60,"fpm_warm_workers":2})"},
      {"domain removal leaves keep_pool out when false",
       [] { return JSON(RemoveDomainConfigReq{.Domain = "example.com", .UID = 1001, .PHPVersion = "8.3"}); },
       R"({"domain":"example.com","uid":1001,"php_version":"8.3"})"},
      {"domain removal that keeps the pool",
       [] {
         // The counterpart of the case before it: only a true KeepPool adds the key, so its
         // absence means false.
         return JSON(RemoveDomainConfigReq{
             .Domain = "example.com", .UID = 1001, .PHPVersion = "8.3", .KeepPool = true});
       },
       R"({"domain":"example.com","uid":1001,"php_version":"8.3","keep_pool":true})"},
      {"suspension with domains",
       [] {
         // The empty Username leaves no "username" key, while the nested domain is written as an
         // object inside the list.
         return JSON(SetWebSuspendedReq{.UID = 1001,
                                        .Suspended = true,
                                        .Username = "",
                                        .Domains = {{.Name = "example.com", .DocumentRoot = "/d"}}});
       },
       R"({"uid":1001,"suspended":true,"domains":[{"name":"example.com","document_root":"/d"}]})"},
      {"retuned versions null when empty", [] { return JSON(RetuneFPMPoolsResp{}); }, R"({"versions":null})"},
      {"zone records",
       [] {
         // The serial is written as a bare number, and the record name keeps its trailing dot: the
         // codec does not normalise names.
         return JSON(GetDNSZoneResp{
             .Zone = "example.com",
             .Serial = 2024050101,
             .Records = {{.Name = "example.com.", .Type = "A", .TTL = 3600, .Content = "192.0.2.1"}}});
       },
       R"({"zone":"example.com","serial":2024050101,"records":[{"name":"example.com.","type":"A","ttl":3600,)"
       R"("content":"192.0.2.1"}]})"},
      {"a single-record upsert keeps its old shape",
       [] {
         // TTL is not set here and still appears as "ttl":0, whereas the empty Contents leaves no
         // key. A request with one value therefore looks the same as if Contents did not exist.
         return JSON(UpsertDNSRecordReq{
             .Zone = "example.com", .Name = "example.com", .Type = "A", .Content = "192.0.2.1"});
       },
       R"({"zone":"example.com","name":"example.com","type":"A","ttl":0,"content":"192.0.2.1"})"},
      {"an upsert with the whole set",
       [] {
         // With several values, Content repeats the first one and Contents carries the whole set,
         // so both keys are present.
         return JSON(UpsertDNSRecordReq{.Zone = "example.com",
                                        .Name = "example.com",
                                        .Type = "MX",
                                        .TTL = 300,
                                        .Content = "10 mx1.example.com",
                                        .Contents = {"10 mx1.example.com", "20 mx2.example.com"}});
       },
       R"({"zone":"example.com","name":"example.com","type":"MX","ttl":300,"content":"10 mx1.example.com",)"
       R"("contents":["10 mx1.example.com","20 mx2.example.com"]})"},
      {"a delete of the whole set",
       [] { return JSON(DeleteDNSRecordReq{.Zone = "example.com", .Name = "example.com", .Type = "TXT"}); },
       R"({"zone":"example.com","name":"example.com","type":"TXT"})"},
      {"a delete that leaves part of the set",
       [] {
         // The remaining value is three characters long, since its quotes belong to the record
         // content; JSON escapes them as \"b\". Unlike in an upsert, a zero TTL is left out of a
         // delete, as the case above shows, so "ttl" appears here because it is 600.
         return JSON(DeleteDNSRecordReq{
             .Zone = "example.com", .Name = "example.com", .Type = "TXT", .TTL = 600, .Contents = {"\"b\""}});
       },
       R"({"zone":"example.com","name":"example.com","type":"TXT","ttl":600,"contents":["\"b\""]})"},
      {"an empty override list is an empty list", [] { return JSON(SetPHPIniOverridesReq{.UID = 7}); },
       R"({"uid":7,"entries":[]})"},
      {"HTML is escaped", [] { return JSON(WriteSitePagesReq{.SuspendedHTML = "<b>&</b>"}); },
       R"({"suspended_html":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
  });
}

// Sets null against []: an empty database list is null, an empty decision list is []. The database
// user limits are written even when 0, while an empty MongoDB version is dropped.
TEST(MessagesTest, DatabaseCronMetricsAndCrowdSecRecords) {
  RunEncodeCases({
      {"cron entries",
       [] {
         // The empty Comment drops its key, so "php_version" follows "command" directly.
         return JSON(CronApplyReq{.UID = 1001,
                                  .Username = "alice",
                                  .Entries = {{.ID = 3,
                                               .Schedule = "*/5 * * * *",
                                               .Command = "php cron.php",
                                               .Comment = "",
                                               .PHPVersion = "8.2"}}});
       },
       R"({"uid":1001,"username":"alice","entries":[{"id":3,"schedule":"*/5 * * * *","command":"php cron.php",)"
       R"("php_version":"8.2"}]})"},
      {"database user limits always written", [] { return JSON(CreateDBUserReq{.UID = 1, .Password = "p"}); },
       R"({"uid":1,"password":"p","max_user_connections":0,"max_queries_per_hour":0})"},
      {"no databases is null", [] { return JSON(ListUserDatabasesResp{}); }, R"({"databases":null})"},
      {"no decisions is an empty list", [] { return JSON(CrowdSecDecisionsResp{}); }, R"({"decisions":[]})"},
      {"resource samples",
       [] {
         // The values run from 5 to 10 in field order, so two swapped keys or fields would show up
         // in the text.
         return JSON(GetResourceMetricsResp{.Samples = {{.UID = 1001,
                                                         .CPUUsecTotal = 5,
                                                         .MemBytes = 6,
                                                         .IOReadBytes = 7,
                                                         .IOWriteBytes = 8,
                                                         .DiskBytes = 9,
                                                         .BWOutBytes = 10}}});
       },
       R"({"samples":[{"uid":1001,"cpu_usec_total":5,"mem_bytes":6,"io_read_bytes":7,"io_write_bytes":8,)"
       R"("disk_bytes":9,"bw_out_bytes":10}]})"},
      {"status version left out", [] { return JSON(MongoStatusResp{.Installed = true}); },
       R"({"installed":true,"running":false})"},
  });
}

TEST(MessagesTest, ArchiveBackupAndMalwareRecords) {
  // The nine component flags, all false and all written. The two restore cases splice this text in
  // after "components":, so it must stay a complete object with its own braces.
  const std::string no_components =
      R"({"files":false,"databases":false,"mail":false,"dns":false,"ssh":false,"php":false,"ssl":false,)"
      R"("crons":false,"mail_aliases":false})";
  RunEncodeCases({
      {"archive build",
       [] {
         // The manifest is raw JSON: it lands in the output as a nested object, not as a quoted
         // string. The zone bodies are bytes keyed by domain, so the two bytes "{}" appear as
         // "e30=".
         return JSON(BuildArchiveReq{.UID = 1001,
                                     .OutPath = "/a.vra",
                                     .Manifest = {R"({"schema_version":"1.2"})"},
                                     .Components = {.Files = true, .Databases = true},
                                     .DNSZones = {{"example.com", Bytes("{}")}}});
       },
       R"({"uid":1001,"out_path":"/a.vra","manifest":{"schema_version":"1.2"},"components":{"files":true,)"
       R"("databases":true,"mail":false,"dns":false,"ssh":false,"php":false,"ssl":false,"crons":false,)"
       R"("mail_aliases":false},"dns_zones":{"example.com":"e30="}})"},
      {"an absent manifest is null", [] { return JSON(RestoreArchiveResp{}); }, R"({"manifest":null})"},
      {"restore without remap", [] { return JSON(RestoreArchiveReq{.UID = 2000, .ArchivePath = "/a.vra"}); },
       R"({"uid":2000,"archive_path":"/a.vra","mode":"","components":)" + no_components + "}"},
      {"restore with remap, old uid left out when 0",
       [] {
         // The old uid in the remap stays 0 and its key is left out. The remap and the user swaps
         // add their keys only because they are set; the case above, without them, ends after the
         // components but still writes an empty "mode".
         return JSON(RestoreArchiveReq{
             .UID = 2000,
             .ArchivePath = "/a.vra",
             .Mode = "overwrite",
             .Remap =
                 RestoreArchiveRemap{
                     .NewUID = 2000, .NewGID = 2001, .NewUsername = "bob", .HomeDir = "/home/u2000"},
             .DBUserSwaps = {{"u7_app", {.NewUsername = "u9_app", .NewPassword = "s"}}}});
       },
       R"({"uid":2000,"archive_path":"/a.vra","mode":"overwrite","components":)" + no_components +
           R"(,"remap":{"new_uid":2000,"new_gid":2001,"new_username":"bob","home_dir":"/home/u2000"},)"
           R"("db_user_swaps":{"u7_app":{"new_username":"u9_app","new_password":"s"}}})"},
      {"repository env sorted by key",
       [] {
         // The entries are listed with VESTRION_SFTP_PASSWORD first and must come out with AWS_KEY
         // first, so the text does not depend on the order in which they were added.
         return JSON(ResticInitReq{.Repo = {.URL = "sftp:u@h:/r",
                                            .Password = "pw",
                                            .Env = {{"VESTRION_SFTP_PASSWORD", "x"}, {"AWS_KEY", "k"}}}});
       },
       R"({"repo":{"url":"sftp:u@h:/r","password":"pw","env":{"AWS_KEY":"k","VESTRION_SFTP_PASSWORD":"x"}}})"},
      {"snapshot without tags",
       [] {
         // The time keeps its fraction of half a second and its Z. Empty tags are null here, not
         // left out.
         return JSON(ResticSnapshotWire{.ID = "abc",
                                        .ShortID = "ab",
                                        .Time = At("2024-05-01T10:00:00.5Z"),
                                        .Hostname = "h",
                                        .Tags = {},
                                        .Paths = {"/home"}});
       },
       R"({"id":"abc","short_id":"ab","time":"2024-05-01T10:00:00.5Z","hostname":"h","tags":null,)"
       R"("paths":["/home"]})"},
      {"no paths is null", [] { return JSON(ResticLsResp{}); }, R"({"paths":null})"},
      {"no findings is an empty list", [] { return JSON(ScanPathResp{}); },
       R"({"files_scanned":0,"duration_ms":0,"findings":[]})"},
      {"watch spool line",
       [] {
         // The empty SHA256 drops its key. The timestamp comes out exactly as given, with its
         // +02:00 offset and no conversion to UTC.
         return JSON(MalwareWatchRecord{.UID = 1001,
                                        .Path = "public_html/x.php",
                                        .Signature = "Php.Webshell",
                                        .Engine = "clamav",
                                        .Severity = "critical",
                                        .SHA256 = "",
                                        .SizeBytes = 10,
                                        .TS = "2024-05-01T12:00:00+02:00"});
       },
       R"({"uid":1001,"path":"public_html/x.php","signature":"Php.Webshell","engine":"clamav",)"
       R"("severity":"critical","size_bytes":10,"ts":"2024-05-01T12:00:00+02:00"})"},
  });
}

// Null is decided for each spam list by itself: a filled whitelist can stand beside a null
// blacklist. The postfwd limits are written even when 0, while an empty mail hostname leaves no
// key.
TEST(MessagesTest, MailRecords) {
  RunEncodeCases({
      {"dkim key",
       [] {
         return JSON(EnsureDKIMKeyResp{.Existed = true,
                                       .Selector = "default",
                                       .PublicKey = "MIIB",
                                       .DNSRecord = "v=DKIM1; k=rsa; p=MIIB"});
       },
       R"({"existed":true,"selector":"default","public_key":"MIIB","dns_record":"v=DKIM1; k=rsa; p=MIIB"})"},
      {"mail status never carries an empty hostname",
       [] { return JSON(MailStatusResp{.Installed = true, .PostfixActive = true}); },
       R"({"installed":true,"postfix_active":true,"dovecot_active":false})"},
      {"empty spam lists are null", [] { return JSON(RenderRspamdMapsReq{.Domain = "example.com"}); },
       R"({"domain":"example.com","whitelist":null,"blacklist":null})"},
      {"spam lists",
       [] { return JSON(RenderRspamdMapsReq{.Domain = "d", .Whitelist = {"a@b"}, .Blacklist = {}}); },
       R"({"domain":"d","whitelist":["a@b"],"blacklist":null})"},
      {"postfwd limits always written", [] { return JSON(InstallPostfwdReq{}); },
       R"({"msgs_per_hour":0,"msgs_per_day":0,"rcpts_per_hour":0})"},
      {"mailbox",
       [] { return JSON(CreateMailboxReq{.UID = 1001, .Domain = "example.com", .LocalPart = "info"}); },
       R"({"uid":1001,"domain":"example.com","local_part":"info"})"},
  });
}

// ASSERT is used where the next line dereferences the result, so a failed decode ends the test
// with a message instead of reading a value that is not there.
TEST(MessagesTest, DecodingRules) {
  // Lists: null, [] and an absent key read alike.
  for (const char* text : {R"({"uid":1,"paths":null})", R"({"uid":1,"paths":[]})", R"({"uid":1})"}) {
    SCOPED_TRACE(text);
    auto req = base::json::Unmarshal<FSDeleteReq>(text);
    ASSERT_TRUE(req) << req.error().Message();
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(*req, (FSDeleteReq{.UID = 1, .Paths = {}}));
  }
  // Unknown keys are ignored; absent keys leave zero values.
  auto del = base::json::Unmarshal<DeleteAccountReq>(R"({"purge":true,"extra":{"x":[1]}})");
  ASSERT_TRUE(del);
  // The unknown key holds an object with a list in it, so this also shows that a nested value is
  // skipped whole. UID, absent from the text, stays 0.
  EXPECT_EQ(*del, (DeleteAccountReq{.UID = 0, .Purge = true}));
  // Time text with a zone offset.
  auto snap = base::json::Unmarshal<ResticSnapshotWire>(R"({"time":"2024-05-01T12:00:00+02:00"})");
  ASSERT_TRUE(snap);
  // The two texts name one instant: 12:00 at two hours ahead of UTC is 10:00 UTC.
  EXPECT_EQ(snap->Time, At("2024-05-01T10:00:00Z"));
  auto content = base::json::Unmarshal<FSWriteReq>(R"({"content":"aGVsbG8="})");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->Content, Bytes("hello"));

  // Records only whether a text decodes; the decoded value is not compared in this table.
  struct Case {
    std::string Name;
    std::function<bool()> Decodes;
    bool Want;
  };
  // Puts v into the text as it stands, without quotes, so the case chooses the JSON type: -1 gives
  // {"uid":-1}, and "1" with its quotes gives a string.
  const auto uid = [](std::string_view v) {
    // The closure owns the finished text. It runs later, from the case table, and so must not hold
    // on to the view v.
    return [text = R"({"uid":)" + std::string(v) + "}"] {
      return bool(base::json::Unmarshal<CageStatusReq>(text));
    };
  };
  // Tests the bounds of a signed 64-bit field: -9223372036854775808 is the lowest value and
  // decodes, while 9223372036854775808 is one above the highest and is refused.
  const auto size = [](std::string_view v) {
    return
        [text = R"({"size":)" + std::string(v) + "}"] { return bool(base::json::Unmarshal<FSEntry>(text)); };
  };
  // Tests bytes fields: "aGVsbG8" has seven characters and lacks its padding, so it is refused,
  // while null is accepted.
  const auto content_of = [](std::string_view v) {
    return [text = R"({"content":)" + std::string(v) + "}"] {
      return bool(base::json::Unmarshal<FSWriteReq>(text));
    };
  };
  // The uid rows sit on the edges of 32 unsigned bits: 4294967295 is the highest value that fits,
  // and 4294967296 and -1 are refused, not wrapped around.
  const std::vector<Case> cases = {
      {"largest uid", uid("4294967295"), true},
      {"uid of -1", uid("-1"), false},
      {"uid over 32 bits", uid("4294967296"), false},
      {"uid with a fraction", uid("1.5"), false},
      {"uid as text", uid(R"("1")"), false},
      {"smallest size", size("-9223372036854775808"), true},
      {"size over 64 bits", size("9223372036854775808"), false},
      {"unpadded base64", content_of(R"("aGVsbG8")"), false},
      {"not base64", content_of(R"("!!!!")"), false},
      {"null bytes", content_of("null"), true},
      {"a list where a record belongs",
       [] { return bool(base::json::Unmarshal<FSStatResp>(R"({"entry":[]})")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Decodes(), c.Want);
  }
}

// Encodes a default T and reads it back. T must be default constructible and comparable with ==.
// An ASSERT that fails leaves this function only, so the caller goes on to the next record.
template <typename T>
void ExpectRoundTrip(std::string_view name) {
  SCOPED_TRACE(name);
  const T value{};
  auto text = base::json::Marshal(value);
  ASSERT_TRUE(text) << text.error().Message();
  // A record must be a JSON object even when it has no fields, as "{}" is.
  ASSERT_EQ(text->front(), '{');
  auto back = base::json::Unmarshal<T>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Holds only if keys left out and lists written as null read back as the defaults they stood
  // for.
  EXPECT_TRUE(*back == value);
}

TEST(MessagesTest, EveryRecordRoundTrips) {
// These macros must be defined before methods.inc is included, since its rows expand through them.
// A row becomes two round trips, one per type, with #Req and #Resp giving the type names for the
// trace; the group, method name and notes are dropped.
#define VESTRION_RPC_METHOD(group, Name, Req, Resp, notes) \
  ExpectRoundTrip<Req>(#Req);                              \
  ExpectRoundTrip<Resp>(#Resp);
// Has no parameter list of its own, so a row's arguments pass on to VESTRION_RPC_METHOD, and rows
// of this kind are tested in the same way.
#define VESTRION_RPC_TOOL_METHOD VESTRION_RPC_METHOD
#define VESTRION_RPC_SERVED_METHOD VESTRION_RPC_METHOD
// For rows that name no request type: only the response is checked.
#define VESTRION_RPC_METHOD_NOREQ(group, Name, Resp, notes) ExpectRoundTrip<Resp>(#Resp);
#define VESTRION_RPC_SERVED_METHOD_NOREQ VESTRION_RPC_METHOD_NOREQ
#include "pkg/rpc/methods.inc"
  // The watch spool record is checked by a call of its own, next to the types drawn from the
  // method table.
  ExpectRoundTrip<MalwareWatchRecord>("MalwareWatchRecord");
}

}  // namespace
}  // namespace vestrion::rpc
