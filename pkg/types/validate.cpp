/*
 * Checks and normalises text that reaches the system from outside: account and host names, ports,
 * transports, cron entries, DNS records and SSH public keys. Small character and pattern matchers
 * at the top feed the public validators, which return at the first rule broken with an error
 * naming that rule. ValidateDomainName is the shared core for aliases and record targets, and
 * ParseIP serves both source hosts and address records. Cron schedules are taken apart from fields
 * to parts to atoms, and SSH keys from text to decoded blob to fingerprint. The functions share
 * only constant tables and catalogues, so callers may run them in any order.
 */
#include "pkg/types/validate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "pkg/base/crypto.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/text.h"

namespace vestrion::types {
namespace {

bool IsLowerAlpha(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// MatchesIdentifier is "^[a-z][a-z0-9_]{0,max_rest}$".
bool MatchesIdentifier(std::string_view s, size_t max_rest) {
  // The first character is counted apart from max_rest, so the longest name is max_rest + 1: 16
  // characters for a user name (15) and 48 for a database name (47). The empty test must come
  // first, as front() on an empty view is undefined.
  if (s.empty() || s.size() > max_rest + 1 || !IsLowerAlpha(s.front())) return false;
  return std::ranges::all_of(s.substr(1), [](char c) { return IsLowerAlpha(c) || IsDigit(c) || c == '_'; });
}

// MatchesDomainLabel is "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?".
bool MatchesDomainLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  // Testing both ends here lets the scan below accept a hyphen anywhere. A one-character label has
  // the same front and back, so "a" passes and "-" fails.
  if (label.front() == '-' || label.back() == '-') return false;
  return std::ranges::all_of(label, [](char c) { return IsLowerAlpha(c) || IsDigit(c) || c == '-'; });
}

// MatchesDomainPattern is kDomainNamePattern: one or more labels, each followed by a dot, then
// a top label of two or more letters. Dots delimit the labels, so the split is unique.
bool MatchesDomainPattern(std::string_view name) {
  const size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view top = name.substr(last_dot + 1);
  if (top.size() < 2 || !std::ranges::all_of(top, IsLowerAlpha)) return false;
  std::string_view rest = name.substr(0, last_dot);
  while (true) {
    const size_t dot = rest.find('.');
    // When no dot is left, dot is npos and substr gives the whole remainder, so the last label is
    // checked before the loop ends. For "a.b.com", rest starts as "a.b" and the labels seen are
    // "a" and "b"; for ".com" rest is empty and its empty label fails.
    if (!MatchesDomainLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

// ParsedIP is an address as parsed text gives it; v4 holds the IPv4 form when there is one
// (a dotted-decimal address or an IPv4-mapped IPv6 address).
struct ParsedIP {
  // Stays all zero when the text was dotted decimal, so readers must look at V4 first.
  std::array<uint8_t, 16> V6{};
  std::optional<std::array<uint8_t, 4>> V4;
};

std::optional<ParsedIP> ParseIP(std::string_view text) {
  // INET6_ADDRSTRLEN counts the closing NUL, so text of that length or more cannot be an address,
  // and is refused before it is copied.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string s(text);
  ParsedIP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &a4, 4);
    ip.V4 = b;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.V6.data(), &a6, 16);
  constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.V6.begin())) {
    std::array<uint8_t, 4> b{};
    std::copy(ip.V6.begin() + 12, ip.V6.end(), b.begin());
    ip.V4 = b;
  }
  return ip;
}

// IsLocalOnly: loopback, link-local unicast or multicast, or unspecified.
bool IsLocalOnly(const ParsedIP& ip) {
  // This branch must return before the IPv6 tests: a dotted address leaves V6 zero, which would
  // read there as the unspecified address.
  if (ip.V4) {
    const auto& b = *ip.V4;
    const bool loopback = b[0] == 127;
    const bool link_local = b[0] == 169 && b[1] == 254;
    const bool link_local_multicast = b[0] == 224 && b[1] == 0 && b[2] == 0;
    const bool unspecified = b == std::array<uint8_t, 4>{};
    return loopback || link_local || link_local_multicast || unspecified;
  }
  const auto& b = ip.V6;
  std::array<uint8_t, 16> loopback_addr{};
  loopback_addr[15] = 1;
  const bool loopback = b == loopback_addr;
  const bool unspecified = b == std::array<uint8_t, 16>{};
  // Only the top two bits of the second byte belong to the fe80::/10 prefix, so fe80 up to febf
  // all match.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  // The low four bits of the second byte are the multicast scope, and 2 means link-local. The flag
  // bits above are masked off, so ff02:: and ff12:: both match.
  const bool link_local_multicast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
  return loopback || unspecified || link_local || link_local_multicast;
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != s.npos;
}

// The length is given because the text begins with a NUL: built from the pointer alone, the view
// would be empty and ContainsAny would find nothing.
constexpr std::string_view kNulCrLf{"\0\r\n", 3};

}  // namespace

// --- Names and identifiers ---------------------------------------------------------------------

base::Error ValidateUsername(std::string_view name) {
  if (name.empty()) return base::New("username is required");
  if (!MatchesIdentifier(name, 15)) return base::Errorf("username %q must match %s", name, kUsernamePattern);
  return {};
}

base::Error ValidateDBName(std::string_view name) {
  if (name.empty()) return base::New("database name is required");
  if (!MatchesIdentifier(name, 47)) {
    return base::Errorf("database name %q must match %s", name, kDBNamePattern);
  }
  return {};
}

base::Error ValidateDomainName(std::string_view name) {
  if (name.empty()) return base::New("domain name is required");
  // Tested before the pattern, so "Example.com" is told about its case instead of being called an
  // invalid hostname.
  if (text::ChangesWhenLowered(name)) return base::Errorf("domain name %q must be lowercase", name);
  // The pattern check limits each label to 63 characters but not their number, so the total length
  // needs its own test.
  if (name.size() > 253) return base::Errorf("domain name %q exceeds 253 characters", name);
  if (!MatchesDomainPattern(name)) return base::Errorf("domain name %q is not a valid hostname", name);
  return {};
}

base::Error ValidateHostname(std::string_view host) {
  const std::string_view h = text::TrimSpace(host);
  if (h.empty()) return base::New("hostname is required");
  // Addresses are tried before the label rules. "::1" has no dot and would otherwise pass as a
  // single label of three bytes, missing the loopback test.
  if (const auto ip = ParseIP(h)) {
    if (IsLocalOnly(*ip)) return base::Errorf("hostname %q is loopback/link-local; refused", h);
    return {};
  }
  // The name is lowered for this comparison only, so "LocalHost" is refused as well.
  if (base::AsciiLower(h) == "localhost") return base::New("hostname 'localhost' is refused");
  for (const std::string_view label : text::SplitN(h, '.', std::string_view::npos)) {
    if (label.empty() || label.size() > 63) return base::Errorf("hostname %q has bad label", h);
  }
  return {};
}

base::Error ValidatePort(int64_t port) {
  // Port 0 is refused along with negative numbers; 1 and 65535 are both valid.
  if (port < 1 || port > 65535) return base::Errorf("port %d out of range", port);
  return {};
}

base::Result<NodeType> ParseNodeType(std::string_view text) {
  // The comparison is exact, with no trimming or lowering, so "Main" is unknown.
  if (text == kNodeTypeMain.str()) return kNodeTypeMain;
  if (text == kNodeTypeMail.str()) return kNodeTypeMail;
  return base::Errorf("unknown node_type %q (want main|mail)", text);
}

base::Error ValidateServerAlias(std::string_view alias) {
  if (alias.empty()) return base::New("server alias is required");
  // One wildcard prefix at most is removed, and the rest must be a full domain name.
  // "*.example.com" is checked as "example.com"; "*.com" fails because "com" has no dot, and
  // "*.*.example.com" because '*' is no label character. The error then quotes the name without
  // its prefix.
  if (alias.starts_with("*.")) alias.remove_prefix(2);
  return ValidateDomainName(alias);
}

base::Error ValidateMailLocalPart(std::string_view local_part) {
  if (local_part.empty()) return base::New("mailbox local part is required");
  if (local_part.size() > 64) return base::Errorf("mailbox local part %q exceeds 64 characters", local_part);
  if (text::ChangesWhenLowered(local_part)) {
    return base::Errorf("mailbox local part %q must be lowercase", local_part);
  }
  const bool chars_ok = std::ranges::all_of(
      local_part, [](char c) { return IsLowerAlpha(c) || IsDigit(c) || c == '.' || c == '_' || c == '-'; });
  if (!chars_ok) return base::Errorf("mailbox local part %q has invalid characters", local_part);
  // Dots are legal characters, so their placement is checked apart: "a.b" passes, "a..b" fails
  // here and ".a" or "a." fails in the next test.
  if (local_part == "." || local_part.find("..") != std::string_view::npos) {
    return base::Errorf("mailbox local part %q is not allowed", local_part);
  }
  if (local_part.front() == '.' || local_part.back() == '.') {
    return base::Errorf("mailbox local part %q must not start or end with a dot", local_part);
  }
  return {};
}

// --- Normalisers -----------------------------------------------------------------------------------

base::Result<std::string> ValidateTransport(std::string_view transport) {
  // Trimming and lowering apply to the comparison; the error below quotes the text as it came in.
  const std::string t = base::AsciiLower(text::TrimSpace(transport));
  if (t.empty() || t == "ssh") return std::string("ssh");
  // The accepted spellings are folded into one, so callers compare the result with "whm_api"
  // alone.
  if (t == "whmapi" || t == "whm-api" || t == "whm_api") return std::string("whm_api");
  return base::Errorf("transport must be 'ssh' or 'whm_api', got %q", transport);
}

base::Result<std::string> ValidateDATransport(std::string_view transport) {
  const std::string t = base::AsciiLower(text::TrimSpace(transport));
  if (t.empty() || t == "ssh") return std::string("ssh");
  // As in ValidateTransport, every accepted spelling comes back as the single form "da_api".
  if (t == "daapi" || t == "da-api" || t == "da_api") return std::string("da_api");
  return base::Errorf("transport must be 'ssh' or 'da_api', got %q", transport);
}

base::Result<CollisionPolicy> ValidateCollisionPolicy(std::string_view policy) {
  // The policy value is built before it is known to be valid; only the empty test and Valid below
  // decide whether it leaves this function.
  const CollisionPolicy p{base::AsciiLower(text::TrimSpace(policy))};
  if (p.empty()) return kCollisionPolicySkip;
  if (Valid(p)) return p;
  return base::Errorf("collision_policy must be skip|rename|overwrite|fail, got %q", policy);
}

// --- Cron entries ----------------------------------------------------------------------------------

namespace {

// One name that may stand for a number in a cron field. Names in the tables must be lower case,
// because CronAtom lowers the atom and not the table entry.
struct CronName {
  std::string_view Name;
  int64_t Value;
};

constexpr CronName kMonthNames[] = {{"jan", 1}, {"feb", 2},  {"mar", 3},  {"apr", 4},
                                    {"may", 5}, {"jun", 6},  {"jul", 7},  {"aug", 8},
                                    {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
constexpr CronName kWeekdayNames[] = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                      {"thu", 4}, {"fri", 5}, {"sat", 6}};

// The rules for one position of a schedule. Lo and Hi are both inclusive, and an empty Names means
// that the field takes numbers only.
struct CronField {
  std::string_view Name;
  int64_t Lo;
  int64_t Hi;
  std::span<const CronName> Names;
};

// The order is that of the fields in a crontab line; ValidateCronSchedule pairs entry i with field
// i and takes the expected field count from this array.
constexpr std::array<CronField, 5> kCronFields = {{
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day-of-month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day-of-week", 0, 7, kWeekdayNames},  // 0 and 7 are both Sunday
}};

constexpr std::string_view kCronShorthands[] = {"@reboot", "@yearly", "@annually", "@monthly",
                                                "@weekly", "@daily",  "@midnight", "@hourly"};

// Turns one name or number into its value, so that CronPart can compare the two ends of a range
// whichever way they are written. "jan" and "1" both give 1 in the month field.
base::Result<int64_t> CronAtom(std::string_view raw, const CronField& field) {
  const std::string_view atom = text::TrimSpace(raw);
  if (atom.empty()) return base::New("empty atom");
  if (!field.Names.empty()) {
    const std::string lower = base::AsciiLower(atom);
    for (const CronName& n : field.Names) {
      // A table value is returned without the range test, so each entry in a name table must lie
      // within its field's Lo and Hi.
      if (n.Name == lower) return n.Value;
    }
  }
  const auto v = base::ParseInt<int64_t>(atom, base::PlusSign::kAllowed);
  if (!v) return base::Errorf("bad number %q", atom);
  if (*v < field.Lo || *v > field.Hi) {
    return base::Errorf("%d out of range [%d,%d]", *v, field.Lo, field.Hi);
  }
  return *v;
}

// Checks one comma-free piece of a field: "*", a single atom or a range, each with an optional
// step. For "mon-fri/2" the step 2 is read first, then "mon-fri" gives 1 and 5, which are in
// order.
base::Error CronPart(std::string_view part, const CronField& field) {
  std::string_view base_text = part;
  // The split is at the first slash, so a second slash stays in the step text and the step no
  // longer reads as a number. Zero and negative steps are refused.
  if (const size_t slash = part.find('/'); slash != std::string_view::npos) {
    const std::string_view step = part.substr(slash + 1);
    const auto n = base::ParseInt<int64_t>(step, base::PlusSign::kAllowed);
    if (!n || *n <= 0) return base::Errorf("bad step %q", step);
    base_text = part.substr(0, slash);
  }
  if (base_text == "*") return {};
  // The split is at the first dash, so a leading minus sign is taken for a range: "-5" has an
  // empty lower end and fails as an empty atom.
  const size_t dash = base_text.find('-');
  if (dash == std::string_view::npos) return base::ErrorOf(CronAtom(base_text, field));
  const auto lo = CronAtom(base_text.substr(0, dash), field);
  if (!lo) return lo.error();
  const auto hi = CronAtom(base_text.substr(dash + 1), field);
  if (!hi) return hi.error();
  // Equal ends are allowed, so "5-5" passes.
  if (*hi < *lo) return base::Errorf("range %d-%d is reversed", *lo, *hi);
  return {};
}

}  // namespace

base::Error ValidateCronSchedule(std::string_view schedule) {
  const std::string_view s = text::TrimSpace(schedule);
  if (s.empty()) return base::New("schedule is empty");
  if (s.front() == '@') {
    // Shorthands match exactly, so "@Daily" is unknown. Whatever begins with '@' is settled here
    // and never reaches the five-field check.
    if (std::ranges::find(kCronShorthands, s) != std::end(kCronShorthands)) return {};
    return base::Errorf("unknown shorthand %q", s);
  }
  // Fields are separated by white space, so a blank inside a list adds a field: "1, 2 * * * *"
  // counts six and is refused.
  const std::vector<std::string_view> fields = text::Fields(s);
  if (fields.size() != kCronFields.size()) return base::Errorf("expected 5 fields, got %d", fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const CronField& field = kCronFields[i];
    for (const std::string_view part : text::SplitN(fields[i], ',', std::string_view::npos)) {
      if (base::Error err = CronPart(part, field)) {
        // CronPart reports only the bare reason; the position, counted from 1, and the field name
        // are added here. "61 * * * *" gives "field 1 (minute): 61 out of range [0,59]".
        return base::Errorf("field %d (%s): %w", i + 1, field.Name, err);
      }
    }
  }
  return {};
}

base::Error ValidateCronCommand(std::string_view command) {
  const std::string_view c = text::TrimSpace(command);
  if (c.empty()) return base::New("command is empty");
  // The limit counts the bytes of the trimmed command, not characters, so text outside ASCII
  // reaches it sooner.
  if (c.size() > kMaxCronCommandBytes)
    return base::Errorf("command too long (max %d bytes)", kMaxCronCommandBytes);
  if (ContainsAny(c, kNulCrLf)) return base::New("command must not contain NUL, CR, or LF");
  return {};
}

base::Result<std::string> ValidateCronComment(std::string_view comment) {
  // Trimming comes before the checks, so a line break at the end is dropped, while one inside the
  // comment is refused below.
  const std::string_view c = text::TrimSpace(comment);
  if (c.size() > kMaxCronCommentBytes)
    return base::Errorf("comment too long (max %d bytes)", kMaxCronCommentBytes);
  if (ContainsAny(c, kNulCrLf)) return base::New("comment must not contain NUL, CR, or LF");
  return std::string(c);
}

base::Result<std::string> ValidateCronState(std::string_view state) {
  if (state.empty()) return std::string("active");
  // The match is exact: blanks around the word or capital letters make it fail.
  if (state == "active" || state == "disabled") return std::string(state);
  return base::New("state must be 'active' or 'disabled'");
}

base::Result<std::string> ValidateCronPHPVersion(std::string_view version) {
  const std::string_view v = text::TrimSpace(version);
  // An empty version is a success, so a caller has to tell "no version chosen" from a real one by
  // testing the returned text.
  if (v.empty()) return std::string();
  if (std::ranges::find(SupportedPHPVersions(), v) != SupportedPHPVersions().end()) return std::string(v);
  return base::Errorf("unsupported PHP version %q", v);
}

// --- DNS ----------------------------------------------------------------------------------------------

namespace {

// InRange reads a whole number (sign allowed, so that a negative one fails the range).
bool InRange(std::string_view s, int64_t lo, int64_t hi) {
  const auto v = base::ParseInt<int64_t>(s, base::PlusSign::kAllowed);
  // v is tested before it is read, so text that is no number gives the same false as a number out
  // of range.
  return v && *v >= lo && *v <= hi;
}

// ValidateDNSTarget checks the host name a record points at. It may be written fully qualified,
// with the root's one dot at its end, as zone files and the panel's own default MX record write
// it; the server takes either form. A name the bare form fails is reported as written.
base::Error ValidateDNSTarget(std::string_view target) {
  std::string_view bare = target;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  // The second call serves the message only. It cannot succeed: target is either the same text as
  // bare or ends in a dot, which the domain pattern refuses. "example.c." is thus quoted with its
  // dot.
  if (ValidateDomainName(bare)) return ValidateDomainName(target);
  return {};
}

base::Error ValidateMX(std::string_view content) {
  // The split stops at two pieces, so everything after the first blank counts as the host name. A
  // second blank, as in "10  mail.example.com", ends up in that name and fails the domain check.
  const auto parts = text::SplitN(content, ' ', 2);
  if (parts.size() != 2)
    return base::Errorf("MX record content %q must be \"<priority> <hostname>\"", content);
  if (!InRange(parts[0], 0, 65535)) return base::Errorf("MX priority %q must be 0–65535", parts[0]);
  if (base::Error err = ValidateDNSTarget(parts[1])) return base::Errorf("MX hostname: %w", err);
  return {};
}

base::Error ValidateSRV(std::string_view content) {
  const auto parts = text::SplitN(content, ' ', 4);
  if (parts.size() != 4) {
    return base::Errorf("SRV record content %q must be \"<priority> <weight> <port> <target>\"", content);
  }
  constexpr std::array<std::string_view, 3> kNames = {"priority", "weight", "port"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    // kNames runs parallel to the first three pieces, so its order must stay that of the record
    // text. In "10 5 5060 sip.example.com" the port is piece 2 and the target piece 3.
    if (!InRange(parts[i], 0, 65535)) return base::Errorf("SRV %s %q must be 0–65535", kNames[i], parts[i]);
  }
  if (base::Error err = ValidateDNSTarget(parts[3])) return base::Errorf("SRV target: %w", err);
  return {};
}

// IsOwnerLabelChar: the characters of a host label and the underscore of service names
// (_dmarc, _sip._tcp); letters of either case, as DNS names compare without it.
bool IsOwnerLabelChar(char c) {
  return IsLowerAlpha(c) || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
}

base::Error ValidateCAA(std::string_view content) {
  // Three pieces at most, so blanks inside the value stay part of it.
  const auto parts = text::SplitN(content, ' ', 3);
  if (parts.size() != 3)
    return base::Errorf("CAA record content %q must be \"<flags> <tag> <value>\"", content);
  if (!InRange(parts[0], 0, 255)) return base::Errorf("CAA flags %q must be 0–255", parts[0]);
  const std::string_view tag = parts[1];
  // Tags are compared in lower case only; "Issue" is refused.
  if (tag != "issue" && tag != "issuewild" && tag != "iodef") {
    return base::Errorf("CAA tag %q must be issue, issuewild, or iodef", tag);
  }
  if (ContainsAny(parts[2], kNulCrLf)) return base::New("CAA record value must not contain NUL, CR, or LF");
  return {};
}

}  // namespace

base::Error ValidateDNSRecordType(std::string_view type) {
  if (std::ranges::find(DNSRecordTypes(), type) != DNSRecordTypes().end()) return {};
  return base::Errorf("unsupported DNS record type %q", type);
}

base::Error ValidateDNSOwnerName(std::string_view name) {
  if (name.empty()) return base::New("name is required");
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // Measured after the final dot is dropped, so a name written with it may be 254 characters long.
  if (rest.size() > 253) return base::Errorf("name %q exceeds 253 characters", name);
  for (bool first = true;; first = false) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return base::Errorf("name %q has an empty label", name);
    if (label.size() > 63) return base::Errorf("name %q has a label longer than 63 characters", name);
    // A lone "*" is excused from the character test in the first label only. "*.example.com"
    // passes, while "a.*.example.com" and "*a.example.com" fail because '*' is no owner label
    // character.
    if (!(first && label == "*") && !std::ranges::all_of(label, IsOwnerLabelChar)) {
      return base::Errorf("name %q may hold only letters, digits, '-', '_' and a leading '*' label", name);
    }
    if (dot == std::string_view::npos) return {};
    rest.remove_prefix(dot + 1);
  }
}

// Types are compared exactly, in upper case. A type added to DNSRecordTypes also needs a branch
// here, or its content falls through to the unsupported error at the end.
base::Error ValidateDNSRecordContent(std::string_view type, std::string_view content) {
  if (content.empty()) return base::New("content is required");
  if (type == "A") {
    // The DNS server takes an A record in dotted form only; a mapped IPv6 text would fail there.
    const auto ip = ParseIP(content);
    if (!ip || !ip->V4 || ContainsAny(content, ":")) {
      return base::Errorf("A record content %q is not a valid IPv4 address", content);
    }
    return {};
  }
  if (type == "AAAA") {
    const auto ip = ParseIP(content);
    // A set V4 means dotted or mapped input, and neither is accepted for this type.
    if (!ip || ip->V4) return base::Errorf("AAAA record content %q is not a valid IPv6 address", content);
    return {};
  }
  if (type == "CNAME" || type == "NS") {
    if (base::Error err = ValidateDNSTarget(content)) return base::Errorf("%s record content: %w", type, err);
    return {};
  }
  if (type == "MX") return ValidateMX(content);
  if (type == "TXT") {
    if (content.size() > kMaxTXTBytes) return base::New("TXT record content exceeds 4096 characters");
    // A line break or NUL would end the text early in the server's zone data.
    if (ContainsAny(content, kNulCrLf))
      return base::New("TXT record content must not contain NUL, CR, or LF");
    return {};
  }
  if (type == "SRV") return ValidateSRV(content);
  if (type == "CAA") return ValidateCAA(content);
  return base::Errorf("unsupported DNS record type %q", type);
}

std::string QuoteTXT(std::string_view text) {
  // The length test keeps a lone quote character from counting as both opening and closing quote.
  // Since output always begins and ends with a quote, calling this again on its own result changes
  // nothing.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Both characters get a backslash in front, so a"b becomes "a\"b". An empty text becomes a
    // pair of quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The zone must come without a final dot, as the MX line adds its own: "example.com" gives "10
// mail.example.com.", a form ValidateMX accepts. The address goes into records of type A, so it
// has to be IPv4.
std::vector<DefaultZoneRecord> DefaultZoneRecords(std::string_view zone, std::string_view ip) {
  const std::string z(zone);
  const std::string addr(ip);
  return {
      {z, "A", addr},
      {"www." + z, "A", addr},
      {"mail." + z, "A", addr},
      {z, "MX", "10 mail." + z + "."},
      {z, "TXT", "v=spf1 mx ~all"},
  };
}

// --- SSH keys --------------------------------------------------------------------------------------

namespace {

// SSHString reads one length-prefixed string of an SSH key blob, advancing the view.
std::optional<std::string_view> SSHString(std::string_view& blob) {
  if (blob.size() < 4) return std::nullopt;
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise be sign-extended and spoil the length.
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(blob[i])); };
  const uint32_t n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  // The subtraction cannot wrap after the size test above, while 4 + n could in 32 bits. On
  // failure the caller's view is left as it was.
  if (blob.size() - 4 < n) return std::nullopt;
  // The result points into the blob's storage and is valid only as long as that is. For a length
  // of 7 followed by "ssh-rsa", 11 bytes are consumed.
  const std::string_view s = blob.substr(4, n);
  blob.remove_prefix(4 + static_cast<size_t>(n));
  return s;
}

// RSAModulusBits gives the modulus size of an ssh-rsa blob after its type string, or
// nullopt when exponent and modulus cannot be read.
std::optional<int64_t> RSAModulusBits(std::string_view rest) {
  // An ssh-rsa blob holds the exponent before the modulus, so the exponent must be read to reach
  // the modulus. The view is a copy, and the caller's position does not move.
  const auto exponent = SSHString(rest);
  if (!exponent) return std::nullopt;
  const auto modulus = SSHString(rest);
  if (!modulus) return std::nullopt;
  auto bits = static_cast<int64_t>(modulus->size()) * 8;
  // A leading zero byte only keeps the big-endian integer positive.
  if (!modulus->empty() && modulus->front() == '\0') bits -= 8;
  return bits;
}

// Marked is err, its text unchanged, matching sentinel too.
base::Error Marked(const base::Error& err, const base::Error& sentinel) {
  return base::Error::WithCauses(err.Message(), {err, sentinel});
}

}  // namespace

base::Result<ParsedSSHKey> ParseSSHPublicKey(std::string_view input) {
  const std::string_view line = text::TrimSpace(input);
  if (line.empty()) return base::New("ssh key: empty input");
  // This test and the ones up to the ASCII check return plain errors without a sentinel. Because
  // the line is already trimmed, a newline at its end does no harm.
  if (line.find('\0') != std::string_view::npos) return base::New("ssh key: NUL in input");
  if (ContainsAny(line, "\r\n")) return base::New("ssh key: must be a single line");
  // Where char is signed, a byte above 0x7f is negative and would never reach 0x80 without the
  // cast.
  if (std::ranges::any_of(line, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return base::New("ssh key: non-ASCII in input");
  }
  const std::vector<std::string_view> fields = text::Fields(line);
  if (fields.size() < 2) return Marked(base::New("ssh key: expected <type> <base64>"), ErrNotSSHPublicKey);
  const std::string_view type = fields[0];
  const std::string_view body = fields[1];
  if (std::ranges::find(SSHKeyTypes(), type) == SSHKeyTypes().end()) {
    // A known key type further along the line means that the first field was an option, as in
    // "no-pty ssh-ed25519 ...". The message is the same in both cases; only the sentinel differs.
    const bool key_follows = std::ranges::any_of(fields, [](std::string_view f) {
      return std::ranges::find(SSHKeyTypes(), f) != SSHKeyTypes().end();
    });
    return Marked(base::Errorf("ssh key: unsupported type %q", type),
                  key_follows ? ErrSSHKeyOptions : ErrNotSSHPublicKey);
  }
  auto blob = base::Base64Decode(body, base::B64::kStd);
  if (!blob) return Marked(base::Errorf("ssh key: base64: %w", blob.error()), ErrNotSSHPublicKey);
  // rest is a view into *blob, which must therefore live until the last read. SSHString moves rest
  // past the type string, to where RSAModulusBits expects to start.
  std::string_view rest = base::AsText(*blob);
  const auto blob_type = SSHString(rest);
  // The blob carries its own type string, and it has to agree with the type written in front of
  // it.
  if (!blob_type || *blob_type != type)
    return Marked(base::New("ssh key: blob type mismatch"), ErrNotSSHPublicKey);
  if (type == "ssh-rsa") {
    const auto bits = RSAModulusBits(rest);
    if (bits && *bits < kMinRSABits) {
      return Marked(base::Errorf("ssh key: rsa modulus too small (%d bits; require ≥ 2048)", *bits),
                    ErrSSHKeyTooShort);
    }
  }
  ParsedSSHKey key;
  // The fields are views into the caller's text, so they are copied to let the key outlive it.
  // Fields after the second, the comment, are dropped.
  key.Type = std::string(type);
  key.Body = std::string(body);
  key.Line = key.Type + " " + key.Body;
  // The hash covers the whole decoded blob, not what is left in rest, so the same key gives the
  // same fingerprint whatever its comment.
  key.Fingerprint = "SHA256:" + base::Base64Encode(base::Sha256(base::AsText(*blob)), base::B64::kRawStd);
  return key;
}

}  // namespace vestrion::types
