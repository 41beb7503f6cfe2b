// The owners of a restored database's stored objects (triggers, views, routines, events).
//
// A dump names a definer for each of them, and creating an object for another account takes
// rights (SET USER) that the import's account must never hold: a dump could otherwise build
// such a statement at run time and own a view as root. So a dump's DEFINER clauses are written
// as CURRENT_USER on the way in, which lets the restricted account make the objects, and once
// the import has ended the administrator hands each object it made to the account's own
// database user. Only the second step is a guard; the rewrite just lets plain dumps through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/groups/databases/mariadb/conn.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::agent::backups {

// RewriteDefiners gives line with each DEFINER = <account> clause outside string literals
// written as DEFINER=CURRENT_USER. Lines that do not begin a definition or its definer
// (CREATE, ALTER, DEFINER or a versioned comment) are left as they are: table rows are never
// touched.
std::string RewriteDefiners(std::string_view line);

// StripDirectories gives line without its DATA DIRECTORY and INDEX DIRECTORY clauses outside
// quoted text: a table's files stay in the server's data directory.
std::string StripDirectories(std::string_view line);

// DefinerFilter applies RewriteDefiners to a stream line by line, and StripDirectories to the
// lines of each CREATE TABLE statement. A definition line longer than its bound passes
// unchanged (its import then fails on the definer, as it would have). The filter only lets
// plain dumps through: a clause a dump builds at run time is the importer's to refuse.
class DefinerFilter {
 public:
  using Sink = std::function<bool(std::string_view)>;  // false: stop, the reader went away
  explicit DefinerFilter(Sink sink) : sink_(std::move(sink)) {}

  bool Write(std::string_view data);
  bool Finish();

 private:
  enum class Line { kUndecided, kDefinition, kPlain };
  bool EndLine();
  void Decide();

  Sink sink_;
  std::string line_;
  Line kind_ = Line::kUndecided;
  bool in_table_ = false;  // within a CREATE TABLE statement that a line before began
};

// ReownObjects gives every trigger, view, procedure, function and event of database db whose
// definer is from@localhost to owner@localhost, from the server's own text of each object,
// one statement at a time over the administrator's connection. It fails, naming them, when
// any object of from is left (a kind it cannot re-create), so none stays with an account
// that is about to be dropped. An owner that does not exist yet is still named: the name is
// the account's alone, and the objects run once the account's user is made.
base::Result<void> ReownObjects(const base::Context& ctx, mariadb::Conn& admin, const std::string& db,
                                const std::string& from, const std::string& owner);

// HeldTriggers are the triggers of some tables of a database, taken off while their rows are
// loaded (a row loaded again is no new event: a trigger would change or copy it) and made
// again afterwards as they were, from the server's own text and in their firing order.
class HeldTriggers {
 public:
  static base::Result<HeldTriggers> Hold(const base::Context& ctx, mariadb::Conn& admin,
                                         const std::string& db, const std::vector<std::string>& tables);
  // Restore makes them again; their definitions, failed or not, are given back only once.
  base::Result<void> Restore(const base::Context& ctx, mariadb::Conn& admin);

 private:
  struct Trigger {
    std::string Name;
    std::string SQLMode;
    std::string Text;
  };
  std::string db_;
  std::vector<Trigger> held_;
};

}  // namespace vestrion::agent::backups
