/*
 * Pins down the input rules of the types package by comparing exact return values and exact error
 * texts. Many tests are tables of input and expected message, run through the Text helpers, which
 * turn either result kind into a string so that valid input compares as empty. One test instead
 * sets the hand-written matchers against regular expressions on seeded random strings. The SSH
 * tests mix literal keys with blobs assembled by SSHString, RSABlob and KeyLine to reach sizes and
 * truncations at will. Because messages are compared whole, rewording one or reordering two checks
 * in a validator makes rows fail.
 */
#include "pkg/types/validate.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "pkg/base/crypto.h"

namespace vestrion::types {
namespace {

// An Error converts to true when it holds a failure, so success becomes the empty string that the
// tables use for valid input.
std::string Text(const base::Error& err) {
  return err ? err.Message() : "";
}

// Overload for calls that return a value or an error. The value itself is dropped, so tests that
// care about it dereference the result instead; error() is read only on the failing branch.
template <typename T>
std::string Text(const base::Result<T>& r) {
  // The test is the other way round from the overload above, because a Result is true on success
  // while an Error is true on failure.
  return r ? "" : r.error().Message();
}

// One table row. Want is the complete message, not a fragment, so the row also fixes which check
// fires first when an input breaks several rules.
struct ErrCase {
  std::string Input;
  std::string Want;  // empty: valid
};

// The limit is one letter plus up to fifteen more characters, so the 16-letter row passes and the
// 17-letter row fails. In the last row the input ends in a real newline, while the raw string
// expects a backslash and an n: the message escapes what it quotes, and a trailing newline is not
// tolerated by the end anchor.
TEST(NameTest, ValidateUsername) {
  const std::vector<ErrCase> cases = {
      {"a", ""},
      {"abcdefghijklmnop", ""},  // 16
      {"user_01", ""},
      {"", "username is required"},
      {"abcdefghijklmnopq", R"(username "abcdefghijklmnopq" must match ^[a-z][a-z0-9_]{0,15}$)"},
      {"1abc", R"(username "1abc" must match ^[a-z][a-z0-9_]{0,15}$)"},
      {"Abc", R"(username "Abc" must match ^[a-z][a-z0-9_]{0,15}$)"},
      {"ab-c", R"(username "ab-c" must match ^[a-z][a-z0-9_]{0,15}$)"},
      {"abc\n", R"(username "abc\n" must match ^[a-z][a-z0-9_]{0,15}$)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateUsername(c.Input)), c.Want) << c.Input;
}

// Same shape as a username with a longer tail: 1 + 47 = 48 characters pass and 1 + 48 = 49 fail.
// An underscore is fine inside the name but not as its first character.
TEST(NameTest, ValidateDBName) {
  EXPECT_EQ(Text(ValidateDBName("")), "database name is required");
  EXPECT_EQ(Text(ValidateDBName("a" + std::string(47, 'b'))), "");
  EXPECT_EQ(Text(ValidateDBName("a" + std::string(48, 'b'))), std::string(R"(database name ")") + "a" +
                                                                  std::string(48, 'b') +
                                                                  R"(" must match ^[a-z][a-z0-9_]{0,47}$)");
  EXPECT_EQ(Text(ValidateDBName("wp_site")), "");
  EXPECT_EQ(Text(ValidateDBName("_wp")), R"(database name "_wp" must match ^[a-z][a-z0-9_]{0,47}$)");
}

TEST(NameTest, ValidateDomainName) {
  const std::string label63(63, 'a');
  // Three labels of 63, one of 58, four dots and "com" give 189 + 58 + 4 + 3 = 254, one over the
  // limit. No label exceeds 63, so the length is the one rule this name is meant to break.
  const std::string long254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                              "." + std::string(58, 'd') + ".com";
  // Guards the arithmetic above; if a label is edited, the test stops here rather than failing in
  // a confusing way in the table.
  ASSERT_EQ(long254.size(), 254U);
  // Dropping the first letter shortens the first label to 62 and the whole to 253, the longest
  // accepted length.
  const std::string ok253 = long254.substr(1);
  // The rows fix the order of checks: empty, then upper case, then the remaining rules. The case
  // check reaches past ASCII, as the name starting with a capital E acute is told to be lowercase,
  // while its lower-case twin gets as far as the hostname message. The last label needs at least
  // two characters and no digit here, so "example.c" and "example.c0m" fail.
  const std::vector<ErrCase> cases = {
      {"example.com", ""},
      {"a-b.example.co", ""},
      {"xn--bcher-kva.example", ""},
      {label63 + ".com", ""},
      {ok253, ""},
      {"", "domain name is required"},
      {"Example.com", R"(domain name "Example.com" must be lowercase)"},
      {"EXAMPLE", R"(domain name "EXAMPLE" must be lowercase)"},  // case before pattern
      {"\xc3\x89t\xc3\xa9.com", R"(domain name "Été.com" must be lowercase)"},
      {"\xc3\xa9t\xc3\xa9.com", R"(domain name "été.com" is not a valid hostname)"},
      {long254, R"(domain name ")" + long254 + R"(" exceeds 253 characters)"},
      {"localhost", R"(domain name "localhost" is not a valid hostname)"},
      {"a-.example.com", R"(domain name "a-.example.com" is not a valid hostname)"},
      {"-a.example.com", R"(domain name "-a.example.com" is not a valid hostname)"},
      {"example.com.", R"(domain name "example.com." is not a valid hostname)"},
      {"example.c", R"(domain name "example.c" is not a valid hostname)"},
      {"example.c0m", R"(domain name "example.c0m" is not a valid hostname)"},
      {"a..com", R"(domain name "a..com" is not a valid hostname)"},
      {std::string(64, 'a') + ".com",
       R"(domain name ")" + std::string(64, 'a') + R"(.com" is not a valid hostname)"},
      {" example.com", R"(domain name " example.com" is not a valid hostname)"},
      {"ex_ample.com", R"(domain name "ex_ample.com" is not a valid hostname)"},
  };
  // The input is streamed into the failure text because a loop over a table would otherwise not
  // show which row broke.
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateDomainName(c.Input)), c.Want) << c.Input;
}

// The hand-written matchers must agree with the published patterns on any lower-case text.
TEST(NameTest, MatchersAgreeWithPatterns) {
  // The braces matter: with parentheses around std::string(kDomainNamePattern) the line would be
  // parsed as a function declaration, not as a regex object.
  const std::regex domain{std::string(kDomainNamePattern)};
  const std::regex username{std::string(kUsernamePattern)};
  const std::regex local_part{std::string(kMailLocalPartPattern)};
  std::mt19937 rng(12345);  // fixed seed: the same inputs on every run
  // A small alphabet makes dots, hyphens and underscores meet often, which is where the matchers
  // are easiest to get wrong. It has no capitals on purpose: they would give the local part a
  // "must be lowercase" error, which the comparison below does not count as a character rejection.
  const std::string alphabet = "ab0-._z9";
  // Lengths run past 16 so that the username limit is crossed, and stay far below the 64 and 253
  // limits, which have messages of their own. Starting at 1 leaves out the empty string, which is
  // reported as missing rather than malformed.
  std::uniform_int_distribution<size_t> len(1, 24);
  // The distribution includes both ends, so the upper bound is the last index, not the size; using
  // the size would read past the last letter.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string s(len(rng), ' ');
    for (char& ch : s) ch = alphabet[pick(rng)];
    // Negating the returned error gives true for accepted input, which lines up with what
    // regex_match returns. std::regex_match must consume the whole string, so no partial match can
    // hide a difference.
    EXPECT_EQ(!ValidateDomainName(s), std::regex_match(s, domain)) << s;
    EXPECT_EQ(!ValidateUsername(s), std::regex_match(s, username)) << s;
    // The local part validator has dot rules beyond the pattern, so its verdict cannot be compared
    // directly. Take "a..b": it is refused as "not allowed", chars_rejected stays false, and the
    // pattern is expected to match.
    const base::Error lp = ValidateMailLocalPart(s);
    const bool chars_rejected = lp && lp.Message().ends_with("has invalid characters");
    EXPECT_EQ(!chars_rejected, std::regex_match(s, local_part)) << s;
  }
}

TEST(NameTest, ValidateHostname) {
  const std::vector<ErrCase> cases = {
      {"", "hostname is required"},
      {"  \t", "hostname is required"},
      {"127.0.0.1", R"(hostname "127.0.0.1" is loopback/link-local; refused)"},
      {" 127.0.0.1\n", R"(hostname "127.0.0.1" is loopback/link-local; refused)"},
      {"127.8.9.10", R"(hostname "127.8.9.10" is loopback/link-local; refused)"},
      {"::1", R"(hostname "::1" is loopback/link-local; refused)"},
      {"::ffff:127.0.0.1", R"(hostname "::ffff:127.0.0.1" is loopback/link-local; refused)"},
      {"169.254.169.254", R"(hostname "169.254.169.254" is loopback/link-local; refused)"},
      {"fe80::1", R"(hostname "fe80::1" is loopback/link-local; refused)"},
      {"224.0.0.251", R"(hostname "224.0.0.251" is loopback/link-local; refused)"},
      {"ff02::1", R"(hostname "ff02::1" is loopback/link-local; refused)"},
      {"0.0.0.0", R"(hostname "0.0.0.0" is loopback/link-local; refused)"},
      {"::", R"(hostname "::" is loopback/link-local; refused)"},
      {"10.1.2.3", ""},
      {"192.168.0.10", ""},
      {"224.0.1.1", ""},
      {"2001:db8::5", ""},
      {"LocalHost", "hostname 'localhost' is refused"},
      {"whm.example.com", ""},
      {"Host_Name", ""},  // no character set is checked
      {"a..b", R"(hostname "a..b" has bad label)"},
      {"example.com.", R"(hostname "example.com." has bad label)"},
      {std::string(64, 'x') + ".com", R"(hostname ")" + std::string(64, 'x') + R"(.com" has bad label)"},
      {"01.2.3.4", ""},  // not an address (leading zero), so a name of four labels
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateHostname(c.Input)), c.Want) << c.Input;
}

TEST(NameTest, ValidatePortAndNodeType) {
  // Both ends of 1 to 65535 are tested together with their outer neighbours. The negative row
  // shows that the parameter is signed and that the value is printed as passed in.
  EXPECT_EQ(Text(ValidatePort(0)), "port 0 out of range");
  EXPECT_EQ(Text(ValidatePort(65536)), "port 65536 out of range");
  EXPECT_EQ(Text(ValidatePort(-1)), "port -1 out of range");
  EXPECT_EQ(Text(ValidatePort(1)), "");
  EXPECT_EQ(Text(ValidatePort(65535)), "");

  // The assertion comes first because the next line dereferences a result, which needs a value to
  // be present.
  ASSERT_TRUE(ParseNodeType("main"));
  EXPECT_EQ(*ParseNodeType("main"), kNodeTypeMain);
  EXPECT_EQ(*ParseNodeType("mail"), kNodeTypeMail);
  // Node types are matched exactly: neither case nor surrounding space is normalised, and an empty
  // string gets no default, unlike the transports below.
  EXPECT_EQ(Text(ParseNodeType("Main")), R"(unknown node_type "Main" (want main|mail))");
  EXPECT_EQ(Text(ParseNodeType("main ")), R"(unknown node_type "main " (want main|mail))");
  EXPECT_EQ(Text(ParseNodeType("")), R"(unknown node_type "" (want main|mail))");
}

// One leading "*." is cut off and the remainder is checked as a domain name, which is why the
// messages speak of a domain name and quote the shortened text. "*.*.example.com" therefore
// complains about "*.example.com", and "*." leaves an empty name that is reported as required. A
// bare "*" has no dot to cut and goes through unchanged.
TEST(NameTest, ValidateServerAlias) {
  const std::vector<ErrCase> cases = {
      {"www.example.com", ""},
      {"*.example.com", ""},
      {"", "server alias is required"},
      {"*.", "domain name is required"},
      {"*", R"(domain name "*" is not a valid hostname)"},
      {"www.*.example.com", R"(domain name "www.*.example.com" is not a valid hostname)"},
      {"*.*.example.com", R"(domain name "*.example.com" is not a valid hostname)"},
      {"*.Example.com", R"(domain name "Example.com" must be lowercase)"},
      {"WWW.example.com", R"(domain name "WWW.example.com" must be lowercase)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateServerAlias(c.Input)), c.Want) << c.Input;
}

// The length is checked before the case, since 65 capitals are reported as too long. Dots have two
// messages: a lone dot or a doubled one is "not allowed", while a single dot at either end has its
// own text. Plus signs and slashes fail the character check.
TEST(NameTest, ValidateMailLocalPart) {
  const std::vector<ErrCase> cases = {
      {"info", ""},
      {"first.last", ""},
      {"a_b-c", ""},
      {std::string(64, 'a'), ""},
      {"", "mailbox local part is required"},
      {std::string(65, 'a'), R"(mailbox local part ")" + std::string(65, 'a') + R"(" exceeds 64 characters)"},
      {std::string(65, 'A'), R"(mailbox local part ")" + std::string(65, 'A') + R"(" exceeds 64 characters)"},
      {"Info", R"(mailbox local part "Info" must be lowercase)"},
      {"a+b", R"(mailbox local part "a+b" has invalid characters)"},
      {"a/b", R"(mailbox local part "a/b" has invalid characters)"},
      {"a..b", R"(mailbox local part "a..b" is not allowed)"},
      {"..", R"(mailbox local part ".." is not allowed)"},
      {".", R"(mailbox local part "." is not allowed)"},
      {".a", R"(mailbox local part ".a" must not start or end with a dot)"},
      {"a.", R"(mailbox local part "a." must not start or end with a dot)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateMailLocalPart(c.Input)), c.Want) << c.Input;
}

TEST(NormaliserTest, TransportsAndCollisionPolicy) {
  // Unlike ErrCase, success here carries a value, so one field has to serve both outcomes; the "!"
  // prefix works as a marker because no expected value starts with it.
  struct Case {
    std::string Input;
    std::string Want;  // value, or the error text when it starts with "!"
  };
  // Shared by the two transport tables, whose results may differ in type. A failed ASSERT returns
  // from the lambda alone, so the remaining rows still run.
  auto check = [](const auto& result, const Case& c) {
    if (c.Want.starts_with("!")) {
      ASSERT_FALSE(result) << c.Input;
      // The marker is removed before comparing, as it is not part of the message.
      EXPECT_EQ(result.error().Message(), c.Want.substr(1)) << c.Input;
    } else {
      ASSERT_TRUE(result) << c.Input << ": " << result.error().Message();
      // Comparing with == first means the value type needs equality with a string but no printing
      // support. On a difference the output shows "mismatch" instead of the value.
      EXPECT_EQ(std::string(*result == c.Want ? c.Want : "mismatch"), c.Want) << c.Input;
    }
  };
  // Input is trimmed, lowercased and accepted in three spellings, all giving "whm_api"; empty
  // means "ssh". An error quotes the text as it came in, so " ftp " keeps its spaces.
  for (const Case& c : std::vector<Case>{{"", "ssh"},
                                         {" SSH ", "ssh"},
                                         {"WHM-API", "whm_api"},
                                         {"whmapi", "whm_api"},
                                         {"whm_api", "whm_api"},
                                         {"da_api", "!transport must be 'ssh' or 'whm_api', got \"da_api\""},
                                         {" ftp ", "!transport must be 'ssh' or 'whm_api', got \" ftp \""}}) {
    check(ValidateTransport(c.Input), c);
  }
  // The same normalisation with the other API name. Each function refuses the other one's API, so
  // "whm_api" is an error here and "da_api" is one above.
  for (const Case& c :
       std::vector<Case>{{"", "ssh"},
                         {"DA-API\t", "da_api"},
                         {"daapi", "da_api"},
                         {"whm_api", "!transport must be 'ssh' or 'da_api', got \"whm_api\""}}) {
    check(ValidateDATransport(c.Input), c);
  }
  // Policies are trimmed and lowercased, and empty becomes "skip". The refusal quotes the raw
  // input, so " Merge" keeps both its space and its capital.
  for (const Case& c : std::vector<Case>{
           {"", "skip"},
           {" ReNaMe ", "rename"},
           {"overwrite", "overwrite"},
           {"fail", "fail"},
           {"merge", "!collision_policy must be skip|rename|overwrite|fail, got \"merge\""},
           {" Merge", "!collision_policy must be skip|rename|overwrite|fail, got \" Merge\""}}) {
    // This loop does not use the lambda because it reads the value through str(). Its ASSERTs sit
    // in the test body, so a failure ends the whole test instead of a single row.
    const auto r = ValidateCollisionPolicy(c.Input);
    if (c.Want.starts_with("!")) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.Want.substr(1));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->str(), c.Want);
    }
  }
}

// Fields are split on whitespace, then on commas, then into a range and step, and the first fault
// names the field. Month and weekday names are matched without regard to case, but "@" shorthands
// are exact and must stand alone. Names become numbers before ranges are compared, so "fri-mon" is
// 5-1 and reversed. "-5" is a range with nothing on its left, hence "empty atom", and a number too
// large to parse is "bad", not "out of range".
TEST(CronTest, ValidateCronSchedule) {
  const std::vector<ErrCase> cases = {
      {"*/5 * * * *", ""},
      {"0 3 * * mon-fri", ""},
      {"0 0 1 JAN *", ""},
      {"0 0 * * 7", ""},
      {"@daily", ""},
      {"  @reboot  ", ""},
      {"0,15,30,45 0-23/2 1-31 1-12 0-7", ""},
      {"5/10 * * * *", ""},  // a step may follow a single number
      {"0 0 31 2 *", ""},    // syntactic only
      {"+5 * * * *", ""},    // a leading sign is accepted
      {"*/+3 * * * *", ""},
      {"", "schedule is empty"},
      {" \t ", "schedule is empty"},
      {"@DAILY", R"(unknown shorthand "@DAILY")"},
      {"@daily now", R"(unknown shorthand "@daily now")"},
      {"* * * *", "expected 5 fields, got 4"},
      {"* * * * * *", "expected 5 fields, got 6"},
      {"60 * * * *", "field 1 (minute): 60 out of range [0,59]"},
      {"* 24 * * *", "field 2 (hour): 24 out of range [0,23]"},
      {"* * 0 * *", "field 3 (day-of-month): 0 out of range [1,31]"},
      {"* * * 13 *", "field 4 (month): 13 out of range [1,12]"},
      {"* * * * 8", "field 5 (day-of-week): 8 out of range [0,7]"},
      {"* * * * fri-mon", "field 5 (day-of-week): range 5-1 is reversed"},
      {"30-10 * * * *", "field 1 (minute): range 30-10 is reversed"},
      {"*/0 * * * *", R"(field 1 (minute): bad step "0")"},
      {"*/ * * * *", R"(field 1 (minute): bad step "")"},
      {"*/-1 * * * *", R"(field 1 (minute): bad step "-1")"},
      {"1,,2 * * * *", "field 1 (minute): empty atom"},
      {"1, * * * *", "field 1 (minute): empty atom"},
      {"-5 * * * *", "field 1 (minute): empty atom"},
      {"x * * * *", R"(field 1 (minute): bad number "x")"},
      {"* * * * mon-", "field 5 (day-of-week): empty atom"},
      {"* * * jan *x", R"(field 5 (day-of-week): bad number "*x")"},
      {"* mon * * *", R"(field 2 (hour): bad number "mon")"},  // names only where the field has them
      {"* * * sun *", R"(field 4 (month): bad number "sun")"},
      {"99999999999999999999 * * * *", R"(field 1 (minute): bad number "99999999999999999999")"},
  };
  // A schedule that passes is well formed, not necessarily reachable: the row for 31 February is
  // accepted.
  for (const auto& c : cases) EXPECT_EQ(Text(ValidateCronSchedule(c.Input)), c.Want) << c.Input;
}

TEST(CronTest, CommandCommentStateAndVersion) {
  // Trimming happens before the line-break check, so a final newline is harmless here while the
  // one inside "a\nb" below is refused.
  EXPECT_EQ(Text(ValidateCronCommand("  php /home/a/cron.php\n")), "");
  EXPECT_EQ(Text(ValidateCronCommand(" \n ")), "command is empty");
  // The limit is inclusive: 4000 bytes pass, 4001 do not.
  EXPECT_EQ(Text(ValidateCronCommand(std::string(4000, 'x'))), "");
  EXPECT_EQ(Text(ValidateCronCommand(std::string(4001, 'x'))), "command too long (max 4000 bytes)");
  EXPECT_EQ(Text(ValidateCronCommand("a\nb")), "command must not contain NUL, CR, or LF");
  // The explicit length is needed because building a string from a plain literal stops at the
  // first NUL and would test just "a".
  EXPECT_EQ(Text(ValidateCronCommand(std::string("a\0b", 3))), "command must not contain NUL, CR, or LF");
  EXPECT_EQ(Text(ValidateCronCommand("a\rb")), "command must not contain NUL, CR, or LF");

  EXPECT_EQ(*ValidateCronComment("  nightly  "), "nightly");
  EXPECT_EQ(*ValidateCronComment(""), "");
  // The limit applies after trimming: the input is 202 bytes long, but the 200 that remain are
  // accepted and returned.
  EXPECT_EQ(*ValidateCronComment(" " + std::string(200, 'c') + " "), std::string(200, 'c'));
  EXPECT_EQ(Text(ValidateCronComment(std::string(201, 'c'))), "comment too long (max 200 bytes)");
  EXPECT_EQ(Text(ValidateCronComment("a\r\nb")), "comment must not contain NUL, CR, or LF");

  // An empty state falls back to "active". Any other text must match exactly, since neither space
  // nor case is normalised.
  EXPECT_EQ(*ValidateCronState(""), "active");
  EXPECT_EQ(*ValidateCronState("disabled"), "disabled");
  EXPECT_EQ(Text(ValidateCronState(" active")), "state must be 'active' or 'disabled'");
  EXPECT_EQ(Text(ValidateCronState("Active")), "state must be 'active' or 'disabled'");

  // The version is trimmed, and here the error quotes the trimmed text, unlike the transport
  // errors. Empty is valid and stays empty, so a caller can tell that no version was chosen.
  EXPECT_EQ(*ValidateCronPHPVersion(" 8.3 "), "8.3");
  EXPECT_EQ(*ValidateCronPHPVersion(""), "");
  EXPECT_EQ(Text(ValidateCronPHPVersion(" 8.0 ")), R"(unsupported PHP version "8.0")");
}

// A row needs the record type next to the content because the same text can be valid for one type
// and refused for another. An empty Want again means valid.
struct DNSCase {
  std::string Type;
  std::string Content;
  std::string Want;
};

TEST(DNSTest, ValidateDNSRecordContent) {
  // Empty content is reported before an unknown type, as the first "X" row shows. IPv4-mapped IPv6
  // addresses fit neither A nor AAAA. Host targets may end in one dot, and errors quote them with
  // it. MX splits at the first space, so a second space ends up at the front of the hostname; SRV
  // splits into at most four parts, so extra words stay in the target. Numbers are checked from
  // left to right: with priority 70000 and weight "x", the priority is reported.
  const std::vector<DNSCase> cases = {
      {"A", "", "content is required"},
      {"X", "", "content is required"},
      {"A", "192.0.2.1", ""},
      {"A", "::ffff:192.0.2.1", R"(A record content "::ffff:192.0.2.1" is not a valid IPv4 address)"},
      {"A", "::ffff:c000:201", R"(A record content "::ffff:c000:201" is not a valid IPv4 address)"},
      {"A", "192.0.2.01", R"(A record content "192.0.2.01" is not a valid IPv4 address)"},
      {"A", "2001:db8::1", R"(A record content "2001:db8::1" is not a valid IPv4 address)"},
      {"A", "host.example.com", R"(A record content "host.example.com" is not a valid IPv4 address)"},
      {"A", "192.0.2.1 ", R"(A record content "192.0.2.1 " is not a valid IPv4 address)"},
      {"AAAA", "2001:db8::1", ""},
      {"AAAA", "::ffff:192.0.2.1", R"(AAAA record content "::ffff:192.0.2.1" is not a valid IPv6 address)"},
      {"AAAA", "::ffff:c000:201", R"(AAAA record content "::ffff:c000:201" is not a valid IPv6 address)"},
      {"AAAA", "192.0.2.1", R"(AAAA record content "192.0.2.1" is not a valid IPv6 address)"},
      {"AAAA", "fe80::1%eth0", R"(AAAA record content "fe80::1%eth0" is not a valid IPv6 address)"},
      {"CNAME", "target.example.com", ""},
      {"CNAME", "Target.example.com",
       R"(CNAME record content: domain name "Target.example.com" must be lowercase)"},
      {"CNAME", "target.example.com.", ""},
      {"CNAME", "target.example.com..",
       R"(CNAME record content: domain name "target.example.com.." is not a valid hostname)"},
      {"CNAME", ".", R"(CNAME record content: domain name "." is not a valid hostname)"},
      {"NS", "ns1", R"(NS record content: domain name "ns1" is not a valid hostname)"},
      {"NS", "ns1.", R"(NS record content: domain name "ns1." is not a valid hostname)"},
      {"NS", "ns1.example.net.", ""},
      {"MX", "10 mail.example.com.", ""},
      {"MX", "10 mail.example.com..",
       R"(MX hostname: domain name "mail.example.com.." is not a valid hostname)"},
      {"SRV", "10 5 5060 sip.example.com.", ""},
      {"SRV", "10 5 5060 sip..example.com.",
       R"(SRV target: domain name "sip..example.com." is not a valid hostname)"},
      {"MX", "10 mail.example.com", ""},
      {"MX", "mail.example.com", R"(MX record content "mail.example.com" must be "<priority> <hostname>")"},
      {"MX", "10  mail.example.com",
       R"(MX hostname: domain name " mail.example.com" is not a valid hostname)"},
      {"MX", "65536 mail.example.com", R"(MX priority "65536" must be 0–65535)"},
      {"MX", "-1 mail.example.com", R"(MX priority "-1" must be 0–65535)"},
      {"MX", "ten mail.example.com", R"(MX priority "ten" must be 0–65535)"},
      {"TXT", std::string(4096, 't'), ""},
      {"TXT", std::string(4097, 't'), "TXT record content exceeds 4096 characters"},
      {"TXT", "v=spf1 \"quoted\" \\ and\ttab", ""},
      {"TXT", std::string("a\0b", 3), "TXT record content must not contain NUL, CR, or LF"},
      {"TXT", "line\r", "TXT record content must not contain NUL, CR, or LF"},
      {"TXT", "two\nlines", "TXT record content must not contain NUL, CR, or LF"},
      {"SRV", "10 5 5060 sip.example.com", ""},
      {"SRV", "10 5 5060", R"(SRV record content "10 5 5060" must be "<priority> <weight> <port> <target>")"},
      {"SRV", "10 x 5060 sip.example.com", R"(SRV weight "x" must be 0–65535)"},
      {"SRV", "70000 x 5060 sip.example.com", R"(SRV priority "70000" must be 0–65535)"},
      {"SRV", "1 2 65536 sip.example.com", R"(SRV port "65536" must be 0–65535)"},
      {"SRV", "1 2 3 sip.example.com extra",
       R"(SRV target: domain name "sip.example.com extra" is not a valid hostname)"},
      {"CAA", "0 issue \"letsencrypt.org\"", ""},
      {"CAA", "128 issuewild anything at all", ""},
      {"CAA", "0 iodef", R"(CAA record content "0 iodef" must be "<flags> <tag> <value>")"},
      {"CAA", "256 issue x", R"(CAA flags "256" must be 0–255)"},
      {"CAA", "0 Issue x", R"(CAA tag "Issue" must be issue, issuewild, or iodef)"},
      {"CAA", "0 tbs x", R"(CAA tag "tbs" must be issue, issuewild, or iodef)"},
      {"CAA", "0 issue ca.test\nx", "CAA record value must not contain NUL, CR, or LF"},
      {"PTR", "x.example.com", R"(unsupported DNS record type "PTR")"},
      {"a", "192.0.2.1", R"(unsupported DNS record type "a")"},
  };
  // The type is printed along with the content, since several rows share the same content.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(ValidateDNSRecordContent(c.Type, c.Content)), c.Want) << c.Type << " " << c.Content;
  }
}

TEST(DNSTest, ValidateDNSOwnerName) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253, the longest name
  // allowed.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Owner names are looser than domain names: capitals, underscores and one trailing dot pass, and
  // that dot is not counted, so name253 plus a dot is accepted. Prefixing "a" makes 254 characters
  // and also a 64-character label; the total length is reported, so it is checked first. A star
  // must be a whole label and the first one. The length 14 keeps the embedded NUL, which the
  // message shows as \x00.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", ""},
      {"www.example.com.", ""},
      {"WWW.Example.com", ""},
      {"*.example.com", ""},
      {"_dmarc.example.com", ""},
      {"_sip._tcp.example.com", ""},
      {label63 + ".example.com", ""},
      {name253, ""},
      {name253 + ".", ""},
      {"", "name is required"},
      {"a" + name253, "name \"a" + name253 + "\" exceeds 253 characters"},
      {std::string(64, 'a') + ".example.com",
       "name \"" + std::string(64, 'a') + ".example.com\" has a label longer than 63 characters"},
      {"a..example.com", R"(name "a..example.com" has an empty label)"},
      {".example.com", R"(name ".example.com" has an empty label)"},
      {"example.com..", R"(name "example.com.." has an empty label)"},
      {".", R"(name "." has an empty label)"},
      {"a b.example.com",
       R"(name "a b.example.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
      {"a\tb.example.com",
       R"(name "a\tb.example.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
      {std::string("a\0.example.com", 14),
       R"(name "a\x00.example.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
      {"a\n.example.com",
       R"(name "a\n.example.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
      {"www.*.example.com",
       R"(name "www.*.example.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
      {"*x.example.com",
       R"(name "*x.example.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
      {"ex/ample.com",
       R"(name "ex/ample.com" may hold only letters, digits, '-', '_' and a leading '*' label)"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(Text(ValidateDNSOwnerName(name)), want) << name;
  }
}

TEST(DNSTest, RecordTypesQuoteTXTAndDefaultZone) {
  // Record types are case-sensitive, and the count of 8 equals the number of types that the
  // content table above accepts.
  EXPECT_EQ(Text(ValidateDNSRecordType("CAA")), "");
  EXPECT_EQ(Text(ValidateDNSRecordType("caa")), R"(unsupported DNS record type "caa")");
  EXPECT_EQ(DNSRecordTypes().size(), 8U);

  // Plain text is wrapped in quotes with backslashes and quotes escaped, and text already wrapped
  // is left alone. A single quote character both starts and ends with a quote, yet it must be
  // escaped, so a check for existing quotes has to ask for at least two characters.
  EXPECT_EQ(QuoteTXT("v=spf1 mx ~all"), R"("v=spf1 mx ~all")");
  EXPECT_EQ(QuoteTXT(R"(")"), R"("\"")");
  EXPECT_EQ(QuoteTXT(R"("already quoted")"), R"("already quoted")");
  EXPECT_EQ(QuoteTXT(R"(a\b"c)"), R"("a\\b\"c")");
  EXPECT_EQ(QuoteTXT(""), R"("")");

  // The vectors are compared element by element, so the order of records counts as well. The MX
  // target ends in a dot, which makes it an absolute name that is not extended with the zone.
  const std::vector<DefaultZoneRecord> want = {
      {"example.com", "A", "192.0.2.7"},        {"www.example.com", "A", "192.0.2.7"},
      {"mail.example.com", "A", "192.0.2.7"},   {"example.com", "MX", "10 mail.example.com."},
      {"example.com", "TXT", "v=spf1 mx ~all"},
  };
  EXPECT_EQ(DefaultZoneRecords("example.com", "192.0.2.7"), want);
}

// Keys made with ssh-keygen; the fingerprints are what `ssh-keygen -lf` printed.
constexpr std::string_view kEd25519 =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJemEbLayJKNAiK88+aW2HkMjPl4aZz248IIJCJllP0v user@host";
// A SHA-256 fingerprint covers the decoded key blob, not the text line, so the trailing comment
// has no influence on it. OpenSSH prints it as base64 without padding.
constexpr std::string_view kEd25519FP = "SHA256:wihetuV+hW2Qw15Rf6qGZlGrdf59PoR0vzrKQ5JPmdU";
// Used for refusals, so it has no fingerprint constant beside it.
constexpr std::string_view kRSA1024 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDD5sIGFe/53z73VKYKBus5mdGXOI+omL36E1emY+n2f1ViHFqUQP2Lym7mAoTTf0Td"
    "gpjWOv3gZAFEaGD38kaJC1H7/OVBIVvY3MgJUjSwOSfAE6kTstusTArjIaoqI8TkjfQ6/F5FcmR7/fAEV1ToSyyjnCkd5bocEjWH9"
    "aepiw== user@host";
constexpr std::string_view kRSA2048 =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQDLageWKbo74L+Ce/29F5Z8wYpcYT2IjIwZ+S7DLMev7jPPhjaDlmsk2T/yojDT/8+w"
    "Doovy92JMkUspEbe+N4b7PMV+sFjyKK1x8pkzdiGIFbauNrEhUKB17GynPARB027pbukzPREAd3XmJ/7Agi2sDdC9eDKrFVC/e2ZToC"
    "oDH/Vwy2fxrK61cHg53OI/R9kplE6MrBrSRnmxbHFiWZIHkEsEZfP4s9UNDP8C+ToCQNFVk51cY88xiluWnN7U4Kux7uS59lz+TEXO2r"
    "cIaz68U1Wy+sHs86gUMOxJwp3upYmxbG9gzCjrMDnJEBZ95hi0A+2s422NLXTXuRHlds1 user@host";
constexpr std::string_view kRSA2048FP = "SHA256:9mkw11+9TS9YaxTuOsqzpFH/nrMvxtRESyYToGsmtr4";
// The space at the end of the first literal separates the type from the body; the pieces after it
// are joined without any gap.
constexpr std::string_view kECDSA =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBLdWN5GbkdWyYVmqjgFt+osNbhE63pIjN"
    "lDHpzswuEKQXY+tNnNoSFmwFr3qS0imDGgMHHKJZwLqiXT9uM7bULQ= user@host";
constexpr std::string_view kECDSAFP = "SHA256:ZWzFLw9O92ffnEynT3YXw50oBV0lwHxkK97Lug0XJik";

// Builds the string form of the SSH wire format: a four-byte length, most significant byte first,
// followed by the raw bytes. "ssh-rsa" becomes 0, 0, 0, 7 and its seven letters.
std::string SSHString(std::string_view s) {
  std::string out;
  const auto n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += s;
  return out;
}

// Type and blob are passed separately so that a test can make the type in the line disagree with
// the one inside the blob.
std::string KeyLine(std::string_view type, std::string_view blob) {
  return std::string(type) + " " + base::Base64Encode(blob);
}

// An RSA blob with a modulus of mod_bytes bytes whose top byte is top.
std::string RSABlob(size_t mod_bytes, char top) {
  // The filler byte is non-zero, so the size of the number depends on mod_bytes and top alone.
  std::string modulus(mod_bytes, '\x5a');
  // A length of zero leaves the modulus empty, and there is then no first byte to set.
  if (!modulus.empty()) modulus[0] = top;
  // The order is type, exponent, modulus. The exponent is 65537, and its middle byte is NUL, hence
  // the explicit length of 3.
  return SSHString("ssh-rsa") + SSHString(std::string("\x01\x00\x01", 3)) + SSHString(modulus);
}

TEST(SSHKeyTest, ParsesRealKeys) {
  struct Case {
    std::string_view Line;
    std::string_view Type;
    std::string_view FP;
  };
  // One key for each of three types, all of which must be accepted.
  for (const Case& c : {Case{kEd25519, "ssh-ed25519", kEd25519FP}, Case{kRSA2048, "ssh-rsa", kRSA2048FP},
                        Case{kECDSA, "ecdsa-sha2-nistp256", kECDSAFP}}) {
    // The added spaces and newline check that the line is trimmed before it is split.
    const auto key = ParseSSHPublicKey("  " + std::string(c.Line) + "\n");
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(key->Type, c.Type);
    EXPECT_EQ(key->Fingerprint, c.FP);
    // The comment is the part after the last space, which holds because the comments in the test
    // keys contain no space.
    const std::string without_comment(c.Line.substr(0, c.Line.rfind(' ')));
    EXPECT_EQ(key->Line, without_comment);
    // Line must be the exact join of Type and Body, so either form can be stored or compared
    // without the user's comment.
    EXPECT_EQ(key->Type + " " + key->Body, key->Line);
  }
}

TEST(SSHKeyTest, Refusals) {
  // 12 is the length of "ssh-ed25519 " with its space, and the count stops before the last space,
  // so what remains is the base64 text alone.
  const std::string good_body(kEd25519.substr(12, kEd25519.rfind(' ') - 12));
  // Whole-input checks (empty, NUL, line breaks, non-ASCII even in the comment) appear first, then
  // type, base64, the type inside the blob and the RSA size. The size is whole bytes times eight
  // once a leading zero byte is dropped: 257 bytes with a zero on top give 256 * 8 = 2048 and
  // pass, 256 give 255 * 8 = 2040 and fail. The last row declares 256 bytes but supplies five, so
  // no exponent can be read.
  const std::vector<ErrCase> cases = {
      {"", "ssh key: empty input"},
      {" \n\t", "ssh key: empty input"},
      {std::string("ssh-ed25519 AAAA\0 x", 18), "ssh key: NUL in input"},
      {"ssh-ed25519 AAAA\nssh-rsa AAAA", "ssh key: must be a single line"},
      {"ssh-ed25519 AAAA\r\nx y", "ssh key: must be a single line"},
      {"ssh-ed25519 " + good_body + " j\xc3\xb6rg@host", "ssh key: non-ASCII in input"},
      {"ssh-ed25519", "ssh key: expected <type> <base64>"},
      {"ssh-dss AAAAB3NzaC1kc3M=", R"(ssh key: unsupported type "ssh-dss")"},
      {"command=\"ls\" ssh-ed25519 " + good_body, R"(ssh key: unsupported type "command=\"ls\"")"},
      {"ssh-ed25519 ab*d", "ssh key: base64: illegal base64 data at input byte 2"},
      {"ssh-rsa " + good_body, "ssh key: blob type mismatch"},
      {KeyLine("ssh-rsa", std::string(3, '\0')), "ssh key: blob type mismatch"},
      {KeyLine("ssh-rsa", SSHString("ssh-rsa2")), "ssh key: blob type mismatch"},
      {std::string(kRSA1024), "ssh key: rsa modulus too small (1024 bits; require ≥ 2048)"},
      {KeyLine("ssh-rsa", RSABlob(257, '\0')), ""},  // 2048 bits behind a sign byte
      {KeyLine("ssh-rsa", RSABlob(256, '\0')), "ssh key: rsa modulus too small (2040 bits; require ≥ 2048)"},
      {KeyLine("ssh-rsa", RSABlob(256, '\x7f')), ""},
      {KeyLine("ssh-rsa", RSABlob(0, '\0')), "ssh key: rsa modulus too small (0 bits; require ≥ 2048)"},
      // Without a readable exponent and modulus the size check does not apply.
      {KeyLine("ssh-rsa", SSHString("ssh-rsa") + SSHString(std::string("\x01\x00\x01", 3))), ""},
      {KeyLine("ssh-rsa", SSHString("ssh-rsa") + std::string("\0\0\1\0", 4) + "short"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(ParseSSHPublicKey(c.Input)), c.Want) << c.Input;
}

// The refusals a person must act on differently are told apart by sentinel.
TEST(SSHKeyTest, RefusalsMatchWhatIsWrong) {
  const std::string good_body(kEd25519.substr(12, kEd25519.rfind(' ') - 12));
  // The rows point at the sentinel objects themselves, so a null pointer can stand for a refusal
  // that matches none of them.
  const struct {
    std::string Input;
    const base::Error* Want;  // null: none of the three
  } cases[] = {
      {"hello world", &ErrNotSSHPublicKey},
      {"SHA256:abcdefgh", &ErrNotSSHPublicKey},
      {"ssh-dss AAAAB3NzaC1kc3M=", &ErrNotSSHPublicKey},
      {"ssh-ed25519 ab*d", &ErrNotSSHPublicKey},
      {"ssh-rsa " + good_body, &ErrNotSSHPublicKey},
      {"no-pty ssh-ed25519 " + good_body, &ErrSSHKeyOptions},
      {std::string(kRSA1024), &ErrSSHKeyTooShort},
      {"ssh-ed25519 AAAA\nssh-rsa AAAA", nullptr},
  };
  // Each refusal is tried against the full set, not just the wanted sentinel, so an error that
  // matches two of them is caught.
  const base::Error* all[] = {&ErrNotSSHPublicKey, &ErrSSHKeyOptions, &ErrSSHKeyTooShort};
  for (const auto& c : cases) {
    auto r = ParseSSHPublicKey(c.Input);
    ASSERT_FALSE(r) << c.Input;
    for (const base::Error* sentinel : all) {
      // Is must be true for the wanted sentinel and false for the others; with a null Want it has
      // to be false three times.
      EXPECT_EQ(r.error().Is(*sentinel), sentinel == c.Want) << c.Input << ": " << sentinel->Message();
    }
  }
}

TEST(CatalogTest, PHPDirectivesAndExtensions) {
  const PHPDirectiveMap& d = PHPDirectives();
  EXPECT_EQ(d.size(), 15U);
  EXPECT_EQ(d.begin()->first, "date.timezone");  // sorted by name
  // The whole spec is compared, so a changed type, default or bound fails here. The default is
  // held as text even for an integer directive.
  EXPECT_EQ(d.at("max_input_vars"), (PHPDirectiveSpec{"int", "1000", 100, 100000}));
  EXPECT_EQ(d.at("error_reporting").Default, "E_ALL & ~E_DEPRECATED & ~E_STRICT");
  // The lookup is an exact, case-sensitive match, so a capital M is enough to make a listed name
  // unknown.
  EXPECT_TRUE(IsSafePHPDirective("session.gc_maxlifetime"));
  EXPECT_FALSE(IsSafePHPDirective("disable_functions"));
  EXPECT_FALSE(IsSafePHPDirective("Memory_limit"));

  const auto& catalog = PHPExtensionCatalog();
  // A fatal check, because front and back below must not be called on an empty list.
  ASSERT_EQ(catalog.size(), 72U);
  EXPECT_EQ(catalog.front().Name, "opcache");
  EXPECT_EQ(catalog.back().Name, "yaconf");
  // Catalog entries leave SOName empty, so the file name has to come from the other fields; the
  // custom entry below covers the case where it is set.
  for (const PHPExtension& e : catalog) {
    EXPECT_EQ(e.Package, e.Name);
    EXPECT_TRUE(e.SOName.empty());
    EXPECT_FALSE(e.Description.empty()) << e.Name;
  }
  const auto pgsql = LookupPHPExtension("pgsql");
  ASSERT_TRUE(pgsql);
  EXPECT_EQ(pgsql->Description, "PostgreSQL driver (pgsql + pdo_pgsql)");
  // The package name puts the PHP version between "php" and the package: "8.3" and "pgsql" give
  // "php8.3-pgsql".
  EXPECT_EQ(pgsql->PackageName("8.3"), "php8.3-pgsql");
  EXPECT_EQ(pgsql->SOFileName(), "pgsql.so");
  EXPECT_FALSE(LookupPHPExtension("PGSQL"));
  // A filled SOName is returned as it is, in place of the name with ".so" appended.
  const PHPExtension custom{"x", "", "x", "x_ext.so"};
  EXPECT_EQ(custom.SOFileName(), "x_ext.so");

  // Copied into a vector so that contents and order are compared in a single step.
  EXPECT_EQ(std::vector<std::string_view>(SupportedPHPVersions().begin(), SupportedPHPVersions().end()),
            (std::vector<std::string_view>{"8.1", "8.2", "8.3", "8.4"}));
  EXPECT_EQ(SSHKeyTypes().size(), 7U);
}

}  // namespace
}  // namespace vestrion::types
