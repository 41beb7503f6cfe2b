// Whole-or-nothing imports of a dump into a live database. The dump loads into a staging
// database of its own; a note in the import journal says what is under way. Until the load
// has ended the live database is untouched, and an import cut short is undone by dropping
// the staging database. Once it has loaded, the note takes down the staging database's
// tables and the definitions of its objects (from the server's own text) and from then on
// the import is finished, also by the agent's next start: the live tables of the same names
// move aside and the staged ones move in by one RENAME TABLE, which the server makes atomic,
// and the objects are made again in the live database.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "agent/groups/backups/mariadbio/mariadbio.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::backups {

namespace {

// StoredObject is a view, routine, event or trigger of the staging database, as the server
// wrote it after the import handed it to the account's user.
struct StoredObject {
  std::string Kind;  // "VIEW", "PROCEDURE", "FUNCTION", "EVENT" or "TRIGGER"
  std::string Name;
  std::string SQLMode;
  std::string TimeZone;
  std::string Text;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("kind", &StoredObject::Kind), Field("name", &StoredObject::Name),
                              Field("sql_mode", &StoredObject::SQLMode),
                              Field("time_zone", &StoredObject::TimeZone),
                              Field("text", &StoredObject::Text));
  }
};

constexpr std::string_view kLoading = "load";
constexpr std::string_view kSwapping = "swap";

// ImportNote is an import's entry in the journal.
struct ImportNote {
  std::string Phase;     // kLoading or kSwapping
  std::string Database;  // the live database
  std::string Stage;
  std::string Replaced;
  std::string User;
  std::vector<std::string> Tables;  // of the stage, once loaded
  std::vector<StoredObject> Objects;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("phase", &ImportNote::Phase), Field("database", &ImportNote::Database),
                              Field("stage", &ImportNote::Stage), Field("replaced", &ImportNote::Replaced),
                              Field("user", &ImportNote::User), Field("tables", &ImportNote::Tables),
                              Field("objects", &ImportNote::Objects));
  }
};

constexpr std::string_view kNoteSuffix = ".json";

base::Result<void> WriteNote(const std::string& path, const ImportNote& note) {
  auto text = base::json::Marshal(note);
  if (!text) return text.error();
  return base::WriteFileAtomic(path, *text, {.Mode = 0600});
}

base::Result<std::string> SqlLiteral(mariadb::Conn& admin, const std::string& text) {
  return admin.Literal(base::Context::Background(), text);
}

// BaseTables names the tables (sequences included) of db.
base::Result<std::vector<std::string>> BaseTables(mariadb::Conn& admin, const std::string& db) {
  auto schema = SqlLiteral(admin, db);
  if (!schema) return schema.error();
  return admin.Strings(base::Context::Background(),
                       "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + *schema +
                           " AND TABLE_TYPE <> 'VIEW' ORDER BY TABLE_NAME");
}

base::Result<void> SetObjectSession(mariadb::Conn& admin, const StoredObject& o) {
  const base::Context ctx = base::Context::Background();
  std::string mode = "DEFAULT";
  std::string zone = "DEFAULT";
  if (!o.SQLMode.empty()) {
    auto lit = SqlLiteral(admin, o.SQLMode);
    if (!lit) return lit.error();
    mode = *lit;
  }
  if (!o.TimeZone.empty()) {
    auto lit = SqlLiteral(admin, o.TimeZone);
    if (!lit) return lit.error();
    zone = *lit;
  }
  if (auto ok = admin.Exec(ctx, "SET SESSION sql_mode = " + mode); !ok) return ok;
  return admin.Exec(ctx, "SET SESSION time_zone = " + zone);
}

// Unstaged names the live database where the server's text of an object names the stage (a
// view's columns may come back qualified). The stage's name is random and made after the dump
// was written, so only the server writes it.
std::string Unstaged(std::string text, const std::string& stage, const std::string& live) {
  const std::string from = QuoteIdent(stage) + ".";
  const std::string to = QuoteIdent(live) + ".";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Capture reads the definitions of the stage's objects: views, routines, events, and the
// triggers in their firing order. Views are read with the stage as the current database, so
// that the server writes their tables without it.
base::Result<std::vector<StoredObject>> Capture(mariadb::Conn& admin, const std::string& stage,
                                                const std::string& live) {
  const base::Context ctx = base::Context::Background();
  auto schema = SqlLiteral(admin, stage);
  if (!schema) return schema.error();
  if (auto ok = admin.Exec(ctx, "USE " + QuoteIdent(stage)); !ok) return ok.error();
  struct Query {
    std::string Sql;
    int ModeCol;  // -1: none
    int ZoneCol;
    int TextCol;
  };
  const std::vector<Query> queries = {
      {"SELECT CONCAT('VIEW:', TABLE_NAME) FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + *schema +
           " ORDER BY TABLE_NAME",
       -1, -1, 1},
      {"SELECT CONCAT(ROUTINE_TYPE, ':', ROUTINE_NAME) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA "
       "= " +
           *schema + " ORDER BY ROUTINE_TYPE, ROUTINE_NAME",
       1, -1, 2},
      {"SELECT CONCAT('EVENT:', EVENT_NAME) FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " + *schema +
           " ORDER BY EVENT_NAME",
       1, 2, 3},
      {"SELECT CONCAT('TRIGGER:', TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = " +
           *schema + " ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
       1, -1, 2},
  };
  std::vector<StoredObject> out;
  for (const Query& q : queries) {
    auto found = admin.Strings(ctx, q.Sql);
    if (!found) return found.error();
    for (const std::string& entry : *found) {
      const size_t colon = entry.find(':');
      StoredObject o{.Kind = entry.substr(0, colon), .Name = entry.substr(colon + 1)};
      auto row = admin.Row(ctx, base::Format("SHOW CREATE %s %s", o.Kind, QuoteIdent(o.Name)));
      if (!row) return base::Errorf("%s %s: %w", o.Kind, o.Name, row.error());
      if (static_cast<int>(row->size()) <= q.TextCol || !(*row)[q.TextCol].starts_with("CREATE "))
        return base::Errorf("%s %s: no definition", o.Kind, o.Name);
      if (q.ModeCol >= 0) o.SQLMode = (*row)[q.ModeCol];
      if (q.ZoneCol >= 0) o.TimeZone = (*row)[q.ZoneCol];
      o.Text = Unstaged((*row)[q.TextCol], stage, live);
      out.push_back(std::move(o));
    }
  }
  return out;
}

std::string OrReplace(const std::string& text) {
  constexpr std::string_view kCreate = "CREATE ";
  if (text.starts_with("CREATE OR REPLACE ")) return text;
  return "CREATE OR REPLACE " + text.substr(kCreate.size());
}

// DropStaleObjects takes off what stands in the way of the staged tables in the live database:
// views of their names, and the triggers of the live tables they replace. The staging
// database's own triggers go too: a table with triggers cannot change databases.
base::Result<void> DropStaleObjects(mariadb::Conn& admin, const ImportNote& note,
                                    const std::set<std::string>& names) {
  const base::Context ctx = base::Context::Background();
  auto live = SqlLiteral(admin, note.Database);
  if (!live) return live.error();
  auto stage = SqlLiteral(admin, note.Stage);
  if (!stage) return stage.error();
  auto views =
      admin.Strings(ctx, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA = " + *live);
  if (!views) return views.error();
  for (const std::string& v : *views) {
    if (!names.contains(v)) continue;
    if (auto ok = admin.Exec(ctx, "DROP VIEW IF EXISTS " + QuoteIdent(note.Database) + "." + QuoteIdent(v));
        !ok)
      return ok;
  }
  auto triggers =
      admin.Strings(ctx,
                    "SELECT CONCAT(TRIGGER_SCHEMA, ':', EVENT_OBJECT_TABLE, ':', TRIGGER_NAME) FROM "
                    "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA IN (" +
                        *live + ", " + *stage + ")");
  if (!triggers) return triggers.error();
  for (const std::string& entry : *triggers) {
    const size_t a = entry.find(':');
    const size_t b = entry.find(':', a + 1);
    const std::string db = entry.substr(0, a);
    if (db == note.Database && !names.contains(entry.substr(a + 1, b - a - 1))) continue;
    if (auto ok = admin.Exec(
            ctx, "DROP TRIGGER IF EXISTS " + QuoteIdent(db) + "." + QuoteIdent(entry.substr(b + 1)));
        !ok)
      return ok;
  }
  return {};
}

// MoveTables puts the staged tables in place of the live ones of the same names in one
// statement; a stage already emptied (an earlier run got this far) is left as it is.
base::Result<void> MoveTables(mariadb::Conn& admin, const ImportNote& note) {
  const base::Context ctx = base::Context::Background();
  auto staged = BaseTables(admin, note.Stage);
  if (!staged) return staged.error();
  if (staged->empty()) return {};
  std::set<std::string> names(staged->begin(), staged->end());
  for (const StoredObject& o : note.Objects) {
    if (o.Kind == "VIEW") names.insert(o.Name);
  }
  if (auto ok = DropStaleObjects(admin, note, names); !ok) return ok;
  auto live = BaseTables(admin, note.Database);
  if (!live) return live.error();
  std::string renames;
  const auto add = [&](const std::string& from_db, const std::string& to_db, const std::string& table) {
    renames += (renames.empty() ? "" : ", ") + QuoteIdent(from_db) + "." + QuoteIdent(table) + " TO " +
               QuoteIdent(to_db) + "." + QuoteIdent(table);
  };
  for (const std::string& t : *live) {
    if (names.contains(t)) add(note.Database, note.Replaced, t);
  }
  for (const std::string& t : *staged) add(note.Stage, note.Database, t);
  return admin.Exec(ctx, "RENAME TABLE " + renames);
}

// MakeObjects makes the stage's objects again in the live database. A view may read another
// one: the views are made in rounds until a round makes none. An object the server refuses
// is named in the answer and the others are made all the same; a lost connection ends it.
base::Result<void> MakeObjects(mariadb::Conn& admin, const ImportNote& note) {
  const base::Context ctx = base::Context::Background();
  if (auto ok = admin.Exec(ctx, "USE " + QuoteIdent(note.Database)); !ok) return ok;
  const auto make = [&](const StoredObject& o) -> base::Result<void> {
    if (auto ok = SetObjectSession(admin, o); !ok) return ok;
    return admin.Exec(ctx, OrReplace(o.Text));
  };
  std::vector<base::Error> refused;
  std::vector<const StoredObject*> views;
  for (const StoredObject& o : note.Objects) {
    if (o.Kind == "VIEW") views.push_back(&o);
  }
  while (!views.empty()) {
    std::vector<const StoredObject*> failed;
    std::vector<base::Error> errs;
    for (const StoredObject* v : views) {
      auto ok = make(*v);
      if (ok) continue;
      if (ok.error().Is(mariadb::ErrUnreachable)) return ok.error();
      failed.push_back(v);
      errs.push_back(base::Errorf("VIEW %s: %w", v->Name, ok.error()));
    }
    if (failed.size() == views.size()) {
      refused.insert(refused.end(), errs.begin(), errs.end());
      break;
    }
    views = std::move(failed);
  }
  for (const StoredObject& o : note.Objects) {
    if (o.Kind == "VIEW") continue;
    auto ok = make(o);
    if (ok) continue;
    if (ok.error().Is(mariadb::ErrUnreachable)) return ok.error();
    refused.push_back(base::Errorf("%s %s: %w", o.Kind, o.Name, ok.error()));
  }
  if (refused.empty()) return {};
  return base::Errorf("objects not made: %w", base::Join(refused));
}

base::Result<void> DropDatabase(mariadb::Conn& admin, const std::string& db) {
  const base::Context ctx = base::Context::Background();
  // A table kept in the live database may still point at one that moved aside.
  if (auto ok = admin.Exec(ctx, "SET SESSION foreign_key_checks = 0"); !ok) return ok;
  auto ok = admin.Exec(ctx, "DROP DATABASE IF EXISTS " + QuoteIdent(db));
  (void)admin.Exec(ctx, "SET SESSION foreign_key_checks = 1");
  return ok;
}

base::Result<void> DropUser(mariadb::Conn& admin, const std::string& user) {
  auto name = SqlLiteral(admin, user);
  if (!name) return name.error();
  // A session of an agent that stopped runs on without its client.
  (void)KillSessions(admin, user);
  return admin.Exec(base::Context::Background(), "DROP USER IF EXISTS " + *name + "@'localhost'");
}

// OutsideDataDir names the stage's tables whose files the server keeps elsewhere than in its
// data directory (DATA DIRECTORY or INDEX DIRECTORY, of a table or of a partition), as the
// server writes them. The dump's own text of these clauses is stripped on the way in; this
// finds those that a dump built at run time.
base::Result<std::vector<std::string>> OutsideDataDir(mariadb::Conn& admin, const std::string& stage,
                                                      const std::vector<std::string>& tables) {
  std::vector<std::string> out;
  for (const std::string& t : tables) {
    auto row = admin.Row(base::Context::Background(),
                         "SHOW CREATE TABLE " + QuoteIdent(stage) + "." + QuoteIdent(t));
    if (!row) return base::Errorf("table %s: %w", t, row.error());
    if (row->size() < 2) return base::Errorf("table %s: no definition", t);
    const std::string& text = (*row)[1];
    if (text.find("DATA DIRECTORY") != std::string::npos || text.find("INDEX DIRECTORY") != std::string::npos)
      out.push_back(t);
  }
  return out;
}

// Swapped is how far SwapIn got: Done unless only a later start can finish the import.
struct Swapped {
  base::Error Err;
  bool Done = true;
};

// SwapIn finishes an import whose stage has loaded; every step may run again after a stop.
// Only a lost connection leaves the import to the next start: tables that cannot move (the
// one statement that moves them all is refused) leave the live database as it was, and an
// object the server refuses is named while the rest is made.
Swapped SwapIn(mariadb::Conn& admin, const ImportNote& note) {
  const base::Context ctx = base::Context::Background();
  const auto stopped = [](const base::Error& err) {
    return Swapped{.Err = err, .Done = !err.Is(mariadb::ErrUnreachable)};
  };
  if (auto ok = admin.Exec(ctx, "CREATE DATABASE IF NOT EXISTS " + QuoteIdent(note.Replaced)); !ok)
    return stopped(ok.error());
  base::Error err;
  if (auto ok = MoveTables(admin, note); !ok) {
    err = base::Errorf("move the imported tables in: %w", ok.error());
  } else if (auto made = MakeObjects(admin, note); !made) {
    err = made.error();
  }
  if (err && err.Is(mariadb::ErrUnreachable)) return stopped(err);
  for (const std::string& db : {note.Replaced, note.Stage}) {
    if (auto ok = DropDatabase(admin, db); !ok) return stopped(ok.error());
  }
  if (auto ok = DropUser(admin, note.User); !ok) return stopped(ok.error());
  return Swapped{.Err = err};
}

// Abandon undoes an import that had not loaded: the live database was never touched.
base::Result<void> Abandon(mariadb::Conn& admin, const ImportNote& note) {
  if (auto ok = DropDatabase(admin, note.Stage); !ok) return ok;
  return DropUser(admin, note.User);
}

// Journal is one import's note on disk, removed with the object unless kept.
class Journal {
 public:
  Journal(std::string path) : path_(std::move(path)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (!keep_) (void)::unlink(path_.c_str());
  }
  base::Result<void> Write(const ImportNote& note) { return WriteNote(path_, note); }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace

base::Result<void> ImportMariaDB(const base::Context& load_ctx, const MariaDBClient& c,
                                 const std::string& name, int dump_fd, const mariadb::AccountNames& account) {
  // The administrator's own steps are short and must run to their end, also past the load's.
  const base::Context ctx = base::Context::Background();
  mariadb::Conn admin(c.Socket);
  auto schema = SqlLiteral(admin, name);
  if (!schema) return schema.error();
  auto charset = admin.Row(ctx,
                           "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM "
                           "information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                               *schema);
  if (!charset) return charset.error();
  if (charset->size() < 2) return base::Errorf("database %s does not exist", name);
  if (auto ok = PrivateDir(c.ImportJournal); !ok) return base::Errorf("import journal: %w", ok.error());

  const std::string id = RandomName(6);
  ImportNote note{.Phase = std::string(kLoading),
                  .Database = name,
                  .Stage = std::string(kStagePrefix) + id,
                  .Replaced = std::string(kReplacedPrefix) + id,
                  .User = std::string(kImportUserPrefix) + id};
  Journal journal(c.ImportJournal + "/" + id + std::string(kNoteSuffix));
  if (auto ok = journal.Write(note); !ok) return base::Errorf("import journal: %w", ok.error());
  const auto undo = [&](base::Error err) -> base::Result<void> {
    if (auto ok = Abandon(admin, note); !ok) journal.Keep();  // the agent's next start tries again
    return err;
  };
  if (auto ok = admin.Exec(ctx, base::Format("CREATE DATABASE %s CHARACTER SET %s COLLATE %s",
                                             QuoteIdent(note.Stage), (*charset)[0], (*charset)[1]));
      !ok)
    return undo(base::Errorf("create the staging database: %w", ok.error()));
  if (auto ok = LoadMariaDBAs(load_ctx, c, admin, note.Stage, dump_fd, account, note.User); !ok)
    return undo(ok.error());
  auto tables = BaseTables(admin, note.Stage);
  if (!tables) return undo(tables.error());
  auto outside = OutsideDataDir(admin, note.Stage, *tables);
  if (!outside) return undo(outside.error());
  if (!outside->empty())
    return undo(base::Errorf("tables kept outside the server's data directory are refused: %s",
                             base::Join(*outside, ", ")));
  auto objects = Capture(admin, note.Stage, note.Database);
  if (!objects) return undo(objects.error());
  note.Tables = std::move(*tables);
  note.Objects = std::move(*objects);
  note.Phase = std::string(kSwapping);
  if (load_ctx.Done()) return undo(ImportEnded(load_ctx));
  // The swap waits for the live tables' other users no longer than the import may run: a lock
  // the account's own connection holds would otherwise hold it for the server's day.
  if (const auto left = load_ctx.Remaining()) {
    const int64_t seconds = std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*left).count());
    if (auto ok = admin.Exec(ctx, base::Format("SET SESSION lock_wait_timeout = %d", seconds)); !ok)
      return undo(ok.error());
  }
  // From here on the import is finished, by the next start if not now.
  if (auto ok = journal.Write(note); !ok) return undo(base::Errorf("import journal: %w", ok.error()));
  const Swapped swapped = SwapIn(admin, note);
  if (!swapped.Done) {
    journal.Keep();
    return base::Errorf("put the import in place (finished at the agent's next start): %w", swapped.Err);
  }
  if (swapped.Err && load_ctx.Done()) return ImportEnded(load_ctx);
  if (swapped.Err) return base::Errorf("put the import in place: %w", swapped.Err);
  return {};
}

base::Result<void> ImportMariaDB(const MariaDBClient& c, const std::string& name, int dump_fd,
                                 const mariadb::AccountNames& account) {
  return ImportMariaDB(base::Context::Background(), c, name, dump_fd, account);
}

base::Result<void> RecoverImports(const base::Context& ctx, const MariaDBClient& c) {
  mariadb::Conn admin(c.Socket);
  base::Error first;
  const auto note_error = [&](base::Error err) {
    if (!first) first = std::move(err);
  };
  std::set<std::string> kept;  // databases of notes that stay for another start
  base::UniqueFd dir;
  if (::access(c.ImportJournal.c_str(), F_OK) == 0) {
    // Notes are read only from a journal that is the agent's alone.
    if (auto ok = PrivateDir(c.ImportJournal); !ok) {
      note_error(ok.error());
    } else {
      dir = base::UniqueFd(::open(c.ImportJournal.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) note_error(base::PathError("open", c.ImportJournal, errno));
    }
  }
  if (dir) {
    auto entries = base::ReadDirAt(dir.get());
    if (!entries) note_error(entries.error());
    for (const auto& e : entries ? *entries : std::vector<base::DirEntry>{}) {
      const std::string path = c.ImportJournal + "/" + e.Name;
      if (!e.Name.ends_with(kNoteSuffix)) {
        (void)::unlinkat(dir.get(), e.Name.c_str(), 0);  // a note half-written
        continue;
      }
      auto text = base::ReadFile(path);
      auto note = text ? base::json::Unmarshal<ImportNote>(*text) : base::Result<ImportNote>(text.error());
      if (!note) {
        note_error(base::Errorf("%s: %w", path, note.error()));
        continue;
      }
      Swapped done;
      if (note->Phase == kSwapping) {
        done = SwapIn(admin, *note);
      } else if (auto ok = Abandon(admin, *note); !ok) {
        done = Swapped{.Err = ok.error(), .Done = false};
      }
      if (done.Err) note_error(base::Errorf("import into %s: %w", note->Database, done.Err));
      if (!done.Done) {
        kept.insert(note->Stage);
        kept.insert(note->Replaced);
        continue;
      }
      (void)::unlinkat(dir.get(), e.Name.c_str(), 0);
    }
  }
  // What no note names: an import account of a direct load, or anything of a note lost.
  auto users = admin.Strings(
      ctx, "SELECT User FROM mysql.user WHERE Host = 'localhost' AND User LIKE 'vra\\_imp\\_%'");
  if (!users) return first ? first : users.error();
  for (const std::string& u : *users) {
    if (auto ok = DropUser(admin, u); !ok) note_error(ok.error());
  }
  auto dbs = admin.Strings(ctx,
                           "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
                           "'vra\\_stage\\_%' OR SCHEMA_NAME LIKE 'vra\\_old\\_%'");
  if (!dbs) return first ? first : dbs.error();
  for (const std::string& db : *dbs) {
    if (kept.contains(db)) continue;
    if (auto ok = DropDatabase(admin, db); !ok) note_error(ok.error());
  }
  if (first) return first;
  return {};
}

}  // namespace vestrion::agent::backups
