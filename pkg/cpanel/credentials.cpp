// Mailbox password hashes from the shadow files and database users with their grants from
// "mysql.sql".
#include <algorithm>
#include <set>
#include <tuple>

#include "pkg/base/strings.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/importparse/regex.h"

namespace vestrion::cpanel {

namespace {

using importparse::Regex;

// The password scheme read from a stored hash, and whether the mailbox can keep that hash or needs
// a new password.
struct HashClass {
  std::string Scheme;
  bool Importable;
};

// An explicit {SCHEME} prefix decides first, then the crypt marker, and last the length.
// "{plain}x" gives PLAIN and is not importable; "$2y$05$abc" gives BCRYPT and is.
HashClass ClassifyHash(std::string_view hash) {
  if (hash.starts_with('{')) {
    // The search starts behind the first possible scheme character, so an empty "{}" is not taken
    // for a scheme.
    const size_t close = hash.find('}', 2);
    if (close != std::string_view::npos) {
      std::string scheme = std::string(hash.substr(1, close - 1));
      std::ranges::transform(scheme, scheme.begin(),
                             [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      static const std::set<std::string, std::less<>> kUsable = {"BCRYPT", "BLF-CRYPT", "MD5-CRYPT",
                                                                 "SHA256-CRYPT", "SHA512-CRYPT"};
      // Looked up before the return, because the scheme is moved away there.
      const bool usable = kUsable.contains(scheme);
      return {std::move(scheme), usable};
    }
  }
  if (hash.starts_with("$6$")) return {"SHA512-CRYPT", true};
  if (hash.starts_with("$5$")) return {"SHA256-CRYPT", true};
  if (hash.starts_with("$1$")) return {"MD5-CRYPT", true};
  if (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))
    return {"BCRYPT", true};
  // Traditional crypt hashes have no marker, only a fixed length of 13, so any other text of 13
  // characters lands here too.
  if (hash.size() == 13) return {"DES-CRYPT", false};
  return {"UNKNOWN", false};
}

// Quotes of SQL text: a quote character opens or closes only outside the other two kinds, and
// backslashes escape nothing.
class QuoteState {
 public:
  // At most one of the flags is set at a time. A doubled quote inside a string closes and reopens
  // it, which leaves the state as it was.
  void Step(char c) {
    if (c == '\'' && !dq_ && !bt_) sq_ = !sq_;
    if (c == '"' && !sq_ && !bt_) dq_ = !dq_;
    if (c == '`' && !sq_ && !dq_) bt_ = !bt_;
  }
  bool Outside() const { return !sq_ && !dq_ && !bt_; }

 private:
  bool sq_ = false;
  bool dq_ = false;
  bool bt_ = false;
};

// Gives the position of the first "--" outside quotes. Without one the result is npos, with which
// the caller's substr keeps the whole line.
size_t IndexLineComment(std::string_view line) {
  QuoteState q;
  for (size_t i = 0; i < line.size(); ++i) {
    if (q.Outside() && line.substr(i, 2) == "--") return i;
    q.Step(line[i]);
  }
  return std::string_view::npos;
}

constexpr size_t kMaxSQLLine = size_t{4} << 20;

// Block comments go first, as they may span lines; line comments are then cut line by line.
std::string StripSQLComments(std::string_view text) {
  std::string no_blocks;
  no_blocks.reserve(text.size());
  while (true) {
    const size_t open = text.find("/*");
    if (open == std::string_view::npos) break;
    const size_t close = text.find("*/", open + 2);
    if (close == std::string_view::npos) break;
    no_blocks.append(text.substr(0, open));
    no_blocks += ' ';
    text.remove_prefix(close + 2);
  }
  no_blocks.append(text);
  std::string out;
  out.reserve(no_blocks.size());
  // An over-long line ends the scan; what follows it is dropped.
  (void)importparse::ForEachLine(no_blocks, kMaxSQLLine, [&](std::string_view line) {
    out.append(line.substr(0, IndexLineComment(line)));
    out += '\n';
  });
  return out;
}

// Statements of the text, split at ";" outside quotes, so that a grant's privileges never
// reach back into an earlier statement.
std::vector<std::string_view> Statements(std::string_view sql) {
  // The pieces are views into sql, so the string behind it must outlive them.
  std::vector<std::string_view> out;
  QuoteState q;
  size_t start = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] == ';' && q.Outside()) {
      out.push_back(sql.substr(start, i - start));
      start = i + 1;
      continue;
    }
    q.Step(sql[i]);
  }
  // The text after the last ";" counts as a statement too; if it is empty, no pattern matches it.
  out.push_back(sql.substr(start));
  return out;
}

// Groups 1 to 3 are user, host and hash. A plain IDENTIFIED BY '...' without PASSWORD does not
// match, so a clear-text password is never taken for a hash.
const Regex& CreateUserPattern() {
  static const Regex re = Regex::MustCompile(
      R"(CREATE\s+USER\s+(?:IF\s+NOT\s+EXISTS\s+)?['"`]([^'"`]*)['"`]@['"`]([^'"`]*)['"`]\s+IDENTIFIED\s+)"
      R"((?:BY\s+PASSWORD|WITH\s+\S+\s+AS)\s+['"]([^'"]*)['"])",
      Regex::kCaseless);
  return re;
}

// Groups are privileges, database, user and host. The object must end in ".*", so grants on single
// tables do not match, and the dot-all flag lets the privileges run over several lines.
const Regex& GrantPattern() {
  static const Regex re = Regex::MustCompile(
      R"(GRANT\s+(.+?)\s+ON\s+(['"`]?[^'"`\s.]*['"`]?|\*)\.\*\s+TO\s+['"`]([^'"`]*)['"`]@['"`]([^'"`]*)['"`])",
      Regex::kCaseless | Regex::kDotAll);
  return re;
}

// Undoes the escapes of grant patterns and then trims the backticks: `bob\_wp` becomes bob_wp. A
// name of nothing but backticks becomes empty, which Grant treats as "*".
std::string UnescapeIdent(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '_') {
      out += '_';
      ++i;
    } else {
      out += s[i];
    }
  }
  std::string pct;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '%') {
      pct += '%';
      ++i;
    } else {
      pct += out[i];
    }
  }
  const size_t b = pct.find_first_not_of('`');
  if (b == std::string::npos) return {};
  return pct.substr(b, pct.find_last_not_of('`') - b + 1);
}

// Brings a list into one form, " select,INSERT " into "SELECT, INSERT", so that equal grants
// compare equal.
std::string NormalisePrivileges(std::string_view p) {
  std::vector<std::string> parts;
  while (true) {
    const size_t comma = p.find(',');
    const std::string_view piece = base::Trim(p.substr(0, comma));
    if (!piece.empty()) {
      std::string up(piece);
      std::ranges::transform(up, up.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      parts.push_back(std::move(up));
    }
    if (comma == std::string_view::npos) break;
    p.remove_prefix(comma + 1);
  }
  return base::Join(parts, ", ");
}

std::string StripPrefix(std::string_view s, std::string_view prefix) {
  if (!prefix.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return std::string(s);
}

class GrantCollector {
 public:
  // Without a user the prefix stays empty instead of "_", and StripPrefix then leaves names alone.
  explicit GrantCollector(std::string_view cpanel_user)
      : prefix_(cpanel_user.empty() ? std::string() : std::string(cpanel_user) + "_") {}

  void CreateUser(const Regex::Match& m) {
    // The first CREATE USER of an identity gives its hash, even after a GRANT made the user.
    ParsedDBUser& u = UserFor(StripPrefix(m.Group(1), prefix_), std::string(m.Group(2)));
    if (hashed_.insert({u.User, u.Host}).second) u.PasswordHash = m.Group(3);
  }

  void Grant(const Regex::Match& m) {
    const std::string privileges(base::Trim(m.Group(1)));
    std::string db = UnescapeIdent(m.Group(2));
    // USAGE stands for no privileges. Returning before UserFor means that such a line alone does
    // not create a user.
    if (base::AsciiLower(privileges) == "usage" && (db.empty() || db == "*")) return;
    const std::string user = StripPrefix(m.Group(3), prefix_);
    const std::string host(m.Group(4));
    db = db.empty() || db == "*" ? "*" : StripPrefix(db, prefix_);
    archive::DBGrant g{db, NormalisePrivileges(privileges)};
    // Checked after the names and privileges are normalised, so the same grant in other spelling
    // or escaping is stored once.
    if (!seen_.insert({user, host, g.Database, g.Privileges}).second) return;
    UserFor(user, host).Grants.push_back(std::move(g));
  }

  // Moves the users out, so the collector can only be emptied as an rvalue and is spent
  // afterwards.
  std::vector<ParsedDBUser> Users() && {
    std::vector<ParsedDBUser> out;
    out.reserve(users_.size());
    for (auto& [_, u] : users_) out.push_back(std::move(u));
    return out;
  }

 private:
  ParsedDBUser& UserFor(const std::string& user, const std::string& host) {
    auto [it, fresh] = users_.try_emplace({user, host});
    if (fresh) {
      it->second.User = user;
      it->second.Host = host;
    }
    return it->second;
  }

  std::string prefix_;
  // Ordered by user, then host: the order the caller gets.
  std::map<std::pair<std::string, std::string>, ParsedDBUser> users_;
  std::set<std::pair<std::string, std::string>> hashed_;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen_;
};

}  // namespace

// Takes the first two fields of each line: "info:$6$salt$hash:19000" gives info and $6$salt$hash.
// Lines without a colon, name or hash are skipped, and repeated names are all kept in file order.
base::Result<std::vector<MailboxCred>> ParseShadow(std::string_view text) {
  std::vector<MailboxCred> out;
  const base::Error err =
      importparse::ForEachLine(text, importparse::kMaxLineBytes, [&](std::string_view raw) {
        const std::string_view line = base::Trim(raw);
        if (line.empty() || line.starts_with('#')) return;
        const size_t c1 = line.find(':');
        if (c1 == std::string_view::npos) return;
        const std::string_view local = base::Trim(line.substr(0, c1));
        const std::string_view rest = line.substr(c1 + 1);
        const std::string_view hash = base::Trim(rest.substr(0, rest.find(':')));
        if (local.empty() || hash.empty()) return;
        HashClass cls = ClassifyHash(hash);
        out.push_back({std::string(local), std::string(hash), std::move(cls.Scheme), cls.Importable});
      });
  // A reading error discards the mailboxes collected so far.
  if (err) return err;
  return out;
}

std::vector<ParsedDBUser> ParseGrantsSQL(std::string_view text, std::string_view cpanel_user) {
  const std::string sql = StripSQLComments(text);
  GrantCollector grants(cpanel_user);
  const auto each_match = [](const Regex& re, std::string_view stmt, const auto& fn) {
    for (size_t pos = 0; pos <= stmt.size();) {
      const auto m = re.Find(stmt, pos);
      if (!m) break;
      fn(*m);
      // Moves on by at least one character, so that even an empty match could not loop forever.
      pos = std::max(m->Groups[0].second, m->Groups[0].first + 1);
    }
  };
  for (const std::string_view stmt : Statements(sql)) {
    each_match(CreateUserPattern(), stmt, [&](const Regex::Match& m) { grants.CreateUser(m); });
    each_match(GrantPattern(), stmt, [&](const Regex::Match& m) { grants.Grant(m); });
  }
  return std::move(grants).Users();
}

}  // namespace vestrion::cpanel
