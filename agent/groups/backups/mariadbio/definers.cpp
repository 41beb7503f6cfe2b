#include "agent/groups/backups/mariadbio/definers.h"

#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "pkg/base/format.h"

namespace vestrion::agent::backups {

namespace {

// Past this a definition line is left as it is rather than held whole in memory.
constexpr size_t kMaxDefinitionLine = size_t{4} << 20;
// Enough of a line to tell a definition from a row.
constexpr size_t kDecideBytes = 64;

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool IdentChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '$';
}

void SkipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

// SkipQuoted moves i past the quoted text that begins at it ('...', "..." or `...`); false
// when it does not end on this line.
bool SkipQuoted(std::string_view s, size_t& i) {
  const char q = s[i];
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && q != '`') {
      ++j;
      continue;
    }
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      ++j;
      continue;
    }
    i = j + 1;
    return true;
  }
  return false;
}

// SkipAccountPart moves i past one part of an account name: quoted, a bare word, or
// CURRENT_USER with or without its parentheses.
bool SkipAccountPart(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == '`' || s[i] == '\'' || s[i] == '"') return SkipQuoted(s, i);
  const size_t start = i;
  while (i < s.size() && (IdentChar(s[i]) || s[i] == '.' || s[i] == '-' || s[i] == '%')) ++i;
  if (i == start) return false;
  if (StartsWithFold(s.substr(start), "CURRENT_USER") && s.substr(i).starts_with("()")) i += 2;
  return true;
}

// DefinerEnd answers where the clause "DEFINER = <account>" that begins at i ends.
std::optional<size_t> DefinerEnd(std::string_view s, size_t i) {
  i += 7;  // DEFINER
  SkipSpace(s, i);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  ++i;
  SkipSpace(s, i);
  if (!SkipAccountPart(s, i)) return std::nullopt;
  size_t at = i;
  SkipSpace(s, at);
  if (at < s.size() && s[at] == '@') {
    ++at;
    SkipSpace(s, at);
    if (!SkipAccountPart(s, at)) return std::nullopt;
    i = at;
  }
  return i;
}

bool IsDefinitionStart(std::string_view line) {
  size_t i = 0;
  SkipSpace(line, i);
  const std::string_view rest = line.substr(i);
  // A definition written over several lines may bring its definer on a line of its own.
  return StartsWithFold(rest, "CREATE") || StartsWithFold(rest, "ALTER") || StartsWithFold(rest, "DEFINER") ||
         rest.starts_with("/*!");
}

bool WordAt(std::string_view s, size_t i, std::string_view word) {
  if (i > 0 && IdentChar(s[i - 1])) return false;
  if (!StartsWithFold(s.substr(i), word)) return false;
  return i + word.size() >= s.size() || !IdentChar(s[i + word.size()]);
}

// DirectoryEnd answers where the clause "DATA DIRECTORY [=] '<path>'" or "INDEX DIRECTORY ..."
// that begins at i ends.
std::optional<size_t> DirectoryEnd(std::string_view s, size_t i) {
  i += WordAt(s, i, "DATA") ? 4 : 5;
  SkipSpace(s, i);
  if (!WordAt(s, i, "DIRECTORY")) return std::nullopt;
  i += 9;
  SkipSpace(s, i);
  if (i < s.size() && s[i] == '=') {
    ++i;
    SkipSpace(s, i);
  }
  if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::nullopt;
  if (!SkipQuoted(s, i)) return std::nullopt;
  return i;
}

// IsCreateTable tells whether line begins CREATE [OR REPLACE] [TEMPORARY] TABLE.
bool IsCreateTable(std::string_view line) {
  size_t i = 0;
  const auto word = [&](std::string_view w) {
    SkipSpace(line, i);
    if (!WordAt(line, i, w)) return false;
    i += w.size();
    return true;
  };
  if (!word("CREATE")) return false;
  if (word("OR") && !word("REPLACE")) return false;
  (void)word("TEMPORARY");
  return word("TABLE");
}

// EndsStatement tells whether line holds a ";" outside quoted text.
bool EndsStatement(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    const char ch = line[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      if (!SkipQuoted(line, i)) return false;
      continue;
    }
    if (ch == ';') return true;
    ++i;
  }
  return false;
}

}  // namespace

std::string StripDirectories(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      size_t end = i;
      if (!SkipQuoted(line, end)) end = line.size();
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    if (WordAt(line, i, "DATA") || WordAt(line, i, "INDEX")) {
      if (const auto end = DirectoryEnd(line, i)) {
        i = *end;
        continue;
      }
    }
    out += ch;
    ++i;
  }
  return out;
}

std::string RewriteDefiners(std::string_view line) {
  if (!IsDefinitionStart(line)) return std::string(line);
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == '\'' || ch == '"') {
      size_t end = i;
      if (!SkipQuoted(line, end)) end = line.size();
      out.append(line.substr(i, end - i));
      i = end;
      continue;
    }
    if ((ch == 'D' || ch == 'd') && (i == 0 || !IdentChar(line[i - 1])) &&
        StartsWithFold(line.substr(i), "DEFINER")) {
      if (const auto end = DefinerEnd(line, i)) {
        out += "DEFINER=CURRENT_USER";
        i = *end;
        continue;
      }
    }
    out += ch;
    ++i;
  }
  return out;
}

void DefinerFilter::Decide() {
  if (kind_ != Line::kUndecided) return;
  size_t i = 0;
  SkipSpace(line_, i);
  // A line of blanks alone says nothing yet.
  if (line_.size() - i < 6 && line_.size() < kDecideBytes) return;
  kind_ = in_table_ || IsDefinitionStart(line_) ? Line::kDefinition : Line::kPlain;
}

bool DefinerFilter::EndLine() {
  // A short line is decided only at its end.
  if (kind_ == Line::kUndecided)
    kind_ = in_table_ || IsDefinitionStart(line_) ? Line::kDefinition : Line::kPlain;
  if (kind_ != Line::kDefinition) {
    const bool ok = sink_(line_);
    line_.clear();
    kind_ = Line::kUndecided;
    return ok;
  }
  std::string out = RewriteDefiners(line_);
  if (in_table_ || IsCreateTable(line_)) {
    out = StripDirectories(out);
    in_table_ = !EndsStatement(line_);
  }
  line_.clear();
  kind_ = Line::kUndecided;
  return sink_(out);
}

bool DefinerFilter::Write(std::string_view data) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const std::string_view part = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
    data.remove_prefix(part.size());
    if (kind_ == Line::kPlain) {
      // A row passes straight through, however long.
      if (!sink_(part)) return false;
      if (part.ends_with('\n')) kind_ = Line::kUndecided;
      continue;
    }
    line_.append(part);
    Decide();
    if (kind_ == Line::kPlain || (kind_ == Line::kDefinition && line_.size() > kMaxDefinitionLine)) {
      const bool done = line_.ends_with('\n');
      if (!sink_(line_)) return false;
      line_.clear();
      kind_ = done ? Line::kUndecided : Line::kPlain;
      continue;
    }
    if (line_.ends_with('\n') && !EndLine()) return false;
  }
  return true;
}

bool DefinerFilter::Finish() {
  if (line_.empty()) return true;
  return EndLine();
}

namespace {

std::string Account(const std::string& user) {
  return QuoteIdent(user) + "@`localhost`";
}

// Reowned turns the server's CREATE text of an object of from into a statement that makes it
// again, in place, for owner. Only the head the server itself writes is read, so nothing in
// the object's body can change what the statement is.
std::optional<std::string> Reowned(std::string_view text, const std::string& from, const std::string& owner) {
  constexpr std::string_view kCreate = "CREATE ";
  if (!text.starts_with(kCreate)) return std::nullopt;
  text.remove_prefix(kCreate.size());
  std::string head = "CREATE OR REPLACE ";
  if (text.starts_with("ALGORITHM=")) {
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    head.append(text.substr(0, sp + 1));
    text.remove_prefix(sp + 1);
  }
  const std::string definer = "DEFINER=" + Account(from) + " ";
  if (!text.starts_with(definer)) return std::nullopt;
  text.remove_prefix(definer.size());
  return head + "DEFINER=" + Account(owner) + " " + std::string(text);
}

struct Session {
  std::string SQLMode;   // empty: the server's
  std::string TimeZone;  // empty: the server's
};

base::Result<void> SetSession(const base::Context& ctx, mariadb::Conn& admin, const Session& s) {
  std::string mode = "DEFAULT";
  std::string zone = "DEFAULT";
  if (!s.SQLMode.empty()) {
    auto lit = admin.Literal(ctx, s.SQLMode);
    if (!lit) return lit.error();
    mode = *lit;
  }
  if (!s.TimeZone.empty()) {
    auto lit = admin.Literal(ctx, s.TimeZone);
    if (!lit) return lit.error();
    zone = *lit;
  }
  if (auto ok = admin.Exec(ctx, "SET SESSION sql_mode = " + mode); !ok) return ok;
  return admin.Exec(ctx, "SET SESSION time_zone = " + zone);
}

// Recreate reads an object's definition (SHOW CREATE <kind>) and makes it again for owner;
// mode_col and text_col are the answer's columns of the SQL mode (-1: none) and the text.
base::Result<void> Recreate(const base::Context& ctx, mariadb::Conn& admin, std::string_view kind,
                            const std::string& qualified, int mode_col, int text_col, const std::string& from,
                            const std::string& owner) {
  auto row = admin.Row(ctx, base::Format("SHOW CREATE %s %s", kind, qualified));
  if (!row) return row.error();
  if (static_cast<int>(row->size()) <= text_col) return base::New("no definition");
  auto stmt = Reowned((*row)[text_col], from, owner);
  if (!stmt) return base::New("definition does not name the import's account");
  if (auto ok = SetSession(ctx, admin, {.SQLMode = mode_col >= 0 ? (*row)[mode_col] : ""}); !ok) return ok;
  return admin.Exec(ctx, *stmt);
}

// The event keeps its schedule and body; its status is said again because the statement needs
// a clause besides the definer.
base::Result<void> ReownEvent(const base::Context& ctx, mariadb::Conn& admin, const std::string& qualified,
                              std::string_view status, const std::string& owner) {
  std::string_view keep;
  if (status == "ENABLED") {
    keep = "ENABLE";
  } else if (status == "DISABLED") {
    keep = "DISABLE";
  } else if (status == "SLAVESIDE_DISABLED") {
    keep = "DISABLE ON SLAVE";
  } else {
    return base::Errorf("unknown status %q", status);
  }
  auto row = admin.Row(ctx, "SHOW CREATE EVENT " + qualified);
  if (!row) return row.error();
  if (row->size() < 3) return base::New("no definition");
  if (auto ok = SetSession(ctx, admin, {.SQLMode = (*row)[1], .TimeZone = (*row)[2]}); !ok) return ok;
  return admin.Exec(ctx, base::Format("ALTER DEFINER=%s EVENT %s %s", Account(owner), qualified, keep));
}

}  // namespace

base::Result<void> ReownObjects(const base::Context& ctx, mariadb::Conn& admin, const std::string& db,
                                const std::string& from, const std::string& owner) {
  auto schema = admin.Literal(ctx, db);
  if (!schema) return schema.error();
  auto who = admin.Literal(ctx, from + "@localhost");
  if (!who) return who.error();
  const std::string where = " = " + *schema + " AND DEFINER = " + *who;
  // Each answer is "<kind or status>:<name>"; neither kinds nor statuses hold a colon.
  const std::string views =
      "SELECT CONCAT('VIEW:', TABLE_NAME) FROM information_schema.VIEWS WHERE TABLE_SCHEMA" + where;
  const std::string triggers =
      "SELECT CONCAT('TRIGGER:', TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA" + where;
  const std::string routines =
      "SELECT CONCAT(ROUTINE_TYPE, ':', ROUTINE_NAME) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA" +
      where;
  const std::string events =
      "SELECT CONCAT('EVENT ', STATUS, ':', EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA" +
      where;
  const std::string every =
      views + " UNION ALL " + triggers + " UNION ALL " + routines + " UNION ALL " + events;
  const std::vector<std::string> in_order = {
      views,
      // In their firing order, which making them again one by one keeps.
      triggers + " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
      routines,
      events,
  };

  if (auto ok = admin.Exec(ctx, "USE " + QuoteIdent(db)); !ok) return ok;
  base::Error first;
  for (const std::string& query : in_order) {
    auto found = admin.Strings(ctx, query);
    if (!found) return found.error();
    for (const std::string& entry : *found) {
      const size_t colon = entry.find(':');
      const std::string kind = entry.substr(0, colon);
      const std::string qualified = QuoteIdent(db) + "." + QuoteIdent(entry.substr(colon + 1));
      base::Result<void> ok;
      if (kind == "VIEW") {
        ok = Recreate(ctx, admin, "VIEW", qualified, -1, 1, from, owner);
      } else if (kind == "TRIGGER") {
        ok = Recreate(ctx, admin, "TRIGGER", qualified, 1, 2, from, owner);
      } else if (kind == "PROCEDURE" || kind == "FUNCTION") {
        ok = Recreate(ctx, admin, kind, qualified, 1, 2, from, owner);
      } else if (kind.starts_with("EVENT ")) {
        ok = ReownEvent(ctx, admin, qualified, std::string_view(kind).substr(6), owner);
      } else {
        continue;  // named by the check below
      }
      if (!ok && !first) first = base::Errorf("%s: %w", entry, ok.error());
    }
  }
  auto left = admin.Strings(ctx, every);
  if (!left) return left.error();
  if (left->empty()) return {};
  std::string names;
  for (const std::string& entry : *left) names += (names.empty() ? "" : ", ") + entry;
  if (first) return base::Errorf("objects left to the import's account (%s): %w", names, first);
  return base::Errorf("objects left to the import's account: %s", names);
}

base::Result<HeldTriggers> HeldTriggers::Hold(const base::Context& ctx, mariadb::Conn& admin,
                                              const std::string& db, const std::vector<std::string>& tables) {
  HeldTriggers out;
  out.db_ = db;
  if (tables.empty()) return out;
  auto schema = admin.Literal(ctx, db);
  if (!schema) return schema.error();
  std::string in;
  for (const std::string& t : tables) {
    auto lit = admin.Literal(ctx, t);
    if (!lit) return lit.error();
    in += (in.empty() ? "" : ", ") + *lit;
  }
  auto names = admin.Strings(
      ctx, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " + *schema +
               " AND EVENT_OBJECT_TABLE IN (" + in +
               ") ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, "
               "ACTION_ORDER");
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string qualified = QuoteIdent(db) + "." + QuoteIdent(name);
    auto row = admin.Row(ctx, "SHOW CREATE TRIGGER " + qualified);
    if (!row) return row.error();
    if (row->size() < 3 || !(*row)[2].starts_with("CREATE "))
      return base::Errorf("trigger %s: no definition", name);
    out.held_.push_back({.Name = name, .SQLMode = (*row)[1], .Text = (*row)[2]});
  }
  // Taken off only once every definition is read: none is lost to a failure half-way.
  for (const Trigger& t : out.held_) {
    if (auto ok = admin.Exec(ctx, "DROP TRIGGER IF EXISTS " + QuoteIdent(db) + "." + QuoteIdent(t.Name));
        !ok) {
      (void)out.Restore(ctx, admin);
      return base::Errorf("trigger %s: %w", t.Name, ok.error());
    }
  }
  return out;
}

base::Result<void> HeldTriggers::Restore(const base::Context& ctx, mariadb::Conn& admin) {
  std::vector<Trigger> held = std::exchange(held_, {});
  if (held.empty()) return {};
  if (auto ok = admin.Exec(ctx, "USE " + QuoteIdent(db_)); !ok) return ok;
  base::Error first;
  for (const Trigger& t : held) {
    // "CREATE OR REPLACE": the rows just loaded may have brought their own copy.
    const std::string stmt = "CREATE OR REPLACE " + t.Text.substr(std::string_view("CREATE ").size());
    auto ok = SetSession(ctx, admin, {.SQLMode = t.SQLMode});
    if (ok) ok = admin.Exec(ctx, stmt);
    if (!ok && !first) first = base::Errorf("trigger %s: %w", t.Name, ok.error());
  }
  if (first) return first;
  return {};
}

}  // namespace vestrion::agent::backups
