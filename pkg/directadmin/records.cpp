// The parsers of a DirectAdmin backup's description files. Malformed lines are skipped;
// only the database and mail password parsers report text they could not read.
#include <algorithm>
#include <array>
#include <optional>

#include "pkg/base/strings.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/directadmin/lines.h"

namespace vestrion::directadmin {

namespace {

// Returned by ParseDBConf and ParseMailPasswd. The other parsers ignore the answer of ForEachLine
// and keep what they gathered before the long line.
const base::Error kLineTooLong = base::Sentinel("line too long");

struct KV {
  std::string_view Key;
  std::string_view Value;
};

// KeyValue splits a configuration line; comments, blanks and lines without a key give none.
std::optional<KV> KeyValue(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  const size_t eq = line.find('=');
  // An "=" in first place means there is no key. Only the first "=" splits, so "a=b=c" gives "a"
  // and "b=c".
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return KV{base::Trim(line.substr(0, eq)), base::Trim(line.substr(eq + 1))};
}

// Only the first argument is lowered, so the second must already be lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return base::AsciiLower(x) == y; });
}

// QueryUnescape decodes a URL query component; none when a "%" is not followed by two hex digits.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two more characters must follow the "%". "%4" has size 2 and fails with 0 + 2 >= 2, while
      // "%41" decodes to 4 * 16 + 1 = 65, the letter "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = base::HexDigitValue(s[i + 1]);
      const int lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Flags are matched exactly, in lower case. The array size must equal the number of rows: a spare
// row would hold an empty flag, which counts as not granted and normally blocks the "ALL
// PRIVILEGES" answer.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kPrivilegeFlags{{
    {"alter_priv", "ALTER"},
    {"alter_routine_priv", "ALTER ROUTINE"},
    {"create_priv", "CREATE"},
    {"create_routine_priv", "CREATE ROUTINE"},
    {"create_tmp_table_priv", "CREATE TEMPORARY TABLES"},
    {"create_view_priv", "CREATE VIEW"},
    {"delete_priv", "DELETE"},
    {"drop_priv", "DROP"},
    {"event_priv", "EVENT"},
    {"execute_priv", "EXECUTE"},
    {"grant_priv", "GRANT OPTION"},
    {"index_priv", "INDEX"},
    {"insert_priv", "INSERT"},
    {"lock_tables_priv", "LOCK TABLES"},
    {"references_priv", "REFERENCES"},
    {"select_priv", "SELECT"},
    {"show_view_priv", "SHOW VIEW"},
    {"trigger_priv", "TRIGGER"},
    {"update_priv", "UPDATE"},
}};

// The prefix must be followed by "_": with "bob", "bob_wp" becomes "wp" and "bobby_wp" stays as it
// is. "bob_" becomes empty, so callers check for that.
std::string_view StripUserPrefix(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || name.size() <= prefix.size() || !name.starts_with(prefix) ||
      name[prefix.size()] != '_')
    return name;
  return name.substr(prefix.size() + 1);
}

}  // namespace

// A loose filter, not a validation of host names: a dot is required, and blanks and slashes are
// refused. "x.com" passes and "localhost" does not.
bool looksLikeDomain(std::string_view text) {
  return !text.empty() && text.find_first_of(" \t/\\") == std::string_view::npos &&
         text.find('.') != std::string_view::npos;
}

// When a key occurs twice the last line wins, unlike scanKey, where the first does. Keys are
// case-sensitive, and unknown ones are ignored.
UserConf ParseUserConf(std::string_view text) {
  UserConf u;
  ForEachLine(text, kShortLineLimit, [&](std::string_view line) {
    auto kv = KeyValue(line);
    if (!kv) return;
    if (kv->Key == "username") u.Username = kv->Value;
    if (kv->Key == "email") u.Email = kv->Value;
    if (kv->Key == "domain") u.Domain = kv->Value;
    if (kv->Key == "package") u.Package = kv->Value;
    if (kv->Key == "creator") u.Creator = kv->Value;
    if (kv->Key == "suspended")
      u.Suspended = EqualFold(kv->Value, "yes") || EqualFold(kv->Value, "true") || kv->Value == "1";
  });
  return u;
}

std::vector<std::string> ParseDomainsConf(std::string_view text) {
  std::vector<std::string> out;
  ForEachLine(text, kShortLineLimit, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    // The name ends at the first separator, so "x.com=1" and "x.com: a" both give "x.com". Order
    // and duplicates are kept.
    const std::string_view name = base::Trim(line.substr(0, line.find_first_of("=: \t")));
    if (looksLikeDomain(name)) out.emplace_back(name);
  });
  return out;
}

DomainConf ParseDomainConf(std::string_view domain, std::string_view text) {
  DomainConf d;
  d.Domain = domain;
  ForEachLine(text, kShortLineLimit, [&](std::string_view line) {
    auto kv = KeyValue(line);
    if (!kv) return;
    if (kv->Key == "documentroot") d.Docroot = kv->Value;
    // Three keys can carry the PHP version and the first non-empty value wins, whereas a repeated
    // documentroot replaces the earlier one.
    if ((kv->Key == "php_ver" || kv->Key == "php1_select" || kv->Key == "php_selector") &&
        d.PHPVersion.empty())
      d.PHPVersion = kv->Value;
    if (kv->Key == "ssl") d.SSLEnabled = EqualFold(kv->Value, "on") || EqualFold(kv->Value, "yes");
    if (kv->Key == "serveralias" || kv->Key == "server_alias") {
      std::string value(kv->Value);
      // Commas become blanks so that one split handles both "a.com,b.com" and "a.com b.com". Words
      // without a dot are dropped.
      std::ranges::replace(value, ',', ' ');
      for (std::string_view word : base::Fields(value))
        if (looksLikeDomain(word)) d.ServerAliases.emplace_back(word);
    }
  });
  // The fallback runs after all lines are read, so an explicit documentroot takes precedence
  // wherever it stands.
  if (d.Docroot.empty() && !domain.empty()) d.Docroot = "domains/" + std::string(domain) + "/public_html";
  return d;
}

std::vector<std::string> parseSimpleList(std::string_view text) {
  std::vector<std::string> out;
  ForEachLine(text, kShortLineLimit, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    // Anything from the first "=" or ":" on is dropped, so "shop=1" gives "shop". A separator in
    // first place does not cut, because that would leave nothing.
    const size_t cut = line.find_first_of("=:");
    if (cut != std::string_view::npos && cut > 0) line = base::Trim(line.substr(0, cut));
    if (!line.empty()) out.emplace_back(line);
  });
  return out;
}

// Values stay URL-encoded; a caller that needs plain text decodes them itself. Pieces without "="
// are skipped and a repeated key keeps its last value: "a=1&b&a=2" gives just a = "2".
std::map<std::string, std::string, std::less<>> parseAmpKV(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for (;;) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    if (const size_t eq = piece.find('='); eq != std::string_view::npos)
      out.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) return out;
    text.remove_prefix(amp + 1);
  }
}

std::string privilegesFromFlags(const std::map<std::string, std::string, std::less<>>& pairs) {
  std::vector<std::string> granted;
  // Stays true only while every flag other than grant_priv is set. Those 18 flags give "ALL
  // PRIVILEGES" whether or not grant_priv is there.
  bool all_but_grant = true;
  for (const auto& [flag, privilege] : kPrivilegeFlags) {
    const auto it = pairs.find(flag);
    const bool set = it != pairs.end() && EqualFold(it->second, "y");
    if (set) granted.emplace_back(privilege);
    if (!set && flag != "grant_priv") all_but_grant = false;
  }
  if (granted.empty()) return "";
  if (all_but_grant) return "ALL PRIVILEGES";
  // Sorting makes the text independent of the table's order: select and insert give "INSERT,
  // SELECT".
  std::ranges::sort(granted);
  return base::Join(granted, ", ");
}

base::Result<std::vector<archive::DBUser>> ParseDBConf(std::string_view text, std::string_view userPrefix) {
  std::vector<archive::DBUser> users;
  // The schema carries over from line to line: a db_collation line sets it, and the user lines
  // after it receive a grant on that database. A user line that comes before any schema still
  // creates the user, but without a grant.
  std::string schema;
  const bool read = ForEachLine(text, kDBConfLineLimit, [&](std::string_view line) {
    const size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) return;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "accesshosts") return;
    if (key == "db_collation") {
      std::string_view rest = value;
      for (;;) {
        const size_t amp = rest.find('&');
        // This value is split by hand because a single field is needed; it is taken as it stands,
        // without URL decoding.
        if (const std::string_view piece = rest.substr(0, amp); piece.starts_with("SCHEMA_NAME="))
          schema = piece.substr(std::string_view("SCHEMA_NAME=").size());
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
      return;
    }
    const std::string_view name = StripUserPrefix(key, userPrefix);
    if (name.empty()) return;
    // A user appears once in the result. A further line for the same name finds the existing entry
    // and only adds a grant to it.
    auto it = std::ranges::find(users, name, &archive::DBUser::User);
    if (it == users.end()) {
      const auto pairs = parseAmpKV(value);
      archive::DBUser u;
      u.User = name;
      const auto pw = pairs.find("passwd");
      // If the escapes are malformed, the raw text is kept instead of losing the hash.
      if (pw != pairs.end()) u.PasswordHash = QueryUnescape(pw->second).value_or(pw->second);
      const auto host = pairs.find("accesshosts");
      u.Host = host != pairs.end() && !host->second.empty() ? host->second : "localhost";
      u.Privileges = privilegesFromFlags(pairs);
      users.push_back(std::move(u));
      // push_back may move the vector's storage, so the iterator has to be taken anew before the
      // grant is added.
      it = users.end() - 1;
    }
    if (schema.empty()) return;
    const std::string_view db = StripUserPrefix(schema, userPrefix);
    if (!db.empty()) it->Grants.push_back({std::string(db), it->Privileges});
  });
  // An overlong line fails the whole parse; the users gathered so far are not returned.
  if (!read) return kLineTooLong;
  return users;
}

HashClass classifyHash(std::string_view hash) {
  if (hash.starts_with('{')) {
    const size_t close = hash.find('}');
    // At least one character must stand between the braces. "{}" has its "}" at index 1 and falls
    // through to the tests below, as does a "{" that is not closed.
    if (close != std::string_view::npos && close >= 2) {
      // For "{sha512-crypt}..." this takes "sha512-crypt", which is upper-cased before the lookup
      // and so counts as importable. A scheme outside the list is still named, with Importable
      // false.
      std::string scheme(hash.substr(1, close - 1));
      std::ranges::transform(scheme, scheme.begin(),
                             [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      static constexpr std::array<std::string_view, 6> kImportable{
          "BCRYPT", "CRAM-MD5", "BLF-CRYPT", "MD5-CRYPT", "SHA256-CRYPT", "SHA512-CRYPT"};
      const bool ok = std::ranges::find(kImportable, scheme) != kImportable.end();
      return {std::move(scheme), ok};
    }
  }
  if (hash.starts_with("$6$")) return {"SHA512-CRYPT", true};
  if (hash.starts_with("$5$")) return {"SHA256-CRYPT", true};
  if (hash.starts_with("$1$")) return {"MD5-CRYPT", true};
  if (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))
    return {"BCRYPT", true};
  // Traditional DES crypt hashes are 13 characters long. The length says less than a prefix does,
  // so this test comes after them.
  if (hash.size() == 13) return {"DES-CRYPT", false};
  return {"UNKNOWN", false};
}

// Lines read "local:hash", optionally followed by ":" and further fields, which are ignored. Lines
// without a colon, or with an empty local part or hash, are skipped.
base::Result<std::vector<MailboxCred>> ParseMailPasswd(std::string_view text) {
  std::vector<MailboxCred> out;
  const bool read = ForEachLine(text, kPasswdLineLimit, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    const size_t c2 = line.find(':', c1 + 1);
    const std::string_view local = base::Trim(line.substr(0, c1));
    // For "bob:$6$s$h:1001" the colons are at 3 and 10, so the hash is the 10 - 3 - 1 = 6
    // characters "$6$s$h". Without a second colon it runs to the end of the line.
    const std::string_view hash =
        base::Trim(line.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1));
    if (local.empty() || hash.empty()) return;
    HashClass hc = classifyHash(hash);
    // Mailboxes with an unusable hash are kept and marked by Importable, so the caller can still
    // see that they exist.
    out.push_back({std::string(local), std::string(hash), std::move(hc.Scheme), hc.Importable});
  });
  if (!read) return kLineTooLong;
  return out;
}

}  // namespace vestrion::directadmin
