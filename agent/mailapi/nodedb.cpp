/*
 * Creates the node's SQLite database on first start and prepares the mail owner's home directory.
 * EnsureNodeDB returns at once when something already stands at the path. Otherwise it fills a
 * temporary file with the schema and the owner row, sets its mode, renames it into place and then
 * grants the mail daemons access by ACL. EnsureMailHome is independent of that path and sets the
 * home's owner again on each call.
 */
#include "agent/mailapi/nodedb.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"

namespace vestrion::agent::mailapi {

// The tables are created without IF NOT EXISTS, so this text must run on an empty database, and a
// change to it does not reach nodes that already have one. Aliases carry no account_id; they reach
// their account through domain_id. SQLite enforces the cascades per connection, where foreign_keys
// is on.
const std::string_view kNodeSchema = R"sql(
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  uid INTEGER NOT NULL UNIQUE,
  suspended INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE mail_domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  domain TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'active'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_mail_domains_account ON mail_domains(account_id);
CREATE TABLE mailboxes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  quota_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (domain_id, local_part)
);
CREATE INDEX idx_mailboxes_domain ON mailboxes(domain_id);
CREATE TABLE mail_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  target TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (domain_id, local_part)
);
CREATE TABLE mail_domain_spam_config (
  domain_id INTEGER PRIMARY KEY REFERENCES mail_domains(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'tag' CHECK (mode IN ('off','tag','reject')),
  threshold_spam REAL NOT NULL DEFAULT 6.0,
  threshold_reject REAL NOT NULL DEFAULT 15.0,
  updated_at TEXT NOT NULL
);
)sql";

namespace {

using DB = std::unique_ptr<sqlite3, decltype(&::sqlite3_close)>;

// Gives a directory that can be passed on as it is: "/a/b.db" yields "/a", "/b.db" yields "/", and
// "b.db" yields ".".
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Runs the statements in order and stops at the first that fails. It does not roll back: a
// transaction left open ends when the caller closes the connection.
base::Result<void> Exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases its buffer.
    std::string text = msg != nullptr ? msg : ::sqlite3_errmsg(db);
    ::sqlite3_free(msg);
    return base::Errorf("mailapi: node db: %s", text);
  }
  return {};
}

}  // namespace

base::Result<void> EnsureNodeDB(const base::Context& ctx, base::Runner& runner, const std::string& path,
                                uint32_t mail_uid) {
  struct stat st {};
  // Existence is the whole test; the content is not looked at. Only ENOENT leads on to creation,
  // so a path that cannot be examined is reported instead of being built over.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return base::Errorf("mailapi: node db: stat %s: %w", path, base::SysError(errno));
  const std::string dir = DirOf(path);
  if (auto r = base::MkdirAll(dir, 0755); !r) return base::Errorf("mailapi: node db: %w", r.error());

  // Built beside the final name and renamed into place, so the daemons and a later start
  // never see a half-made database.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  {
    // SQLite can hand back a handle even when opening fails, so DB takes it before rc is checked.
    // The enclosing block closes the connection before the file is renamed.
    sqlite3* raw = nullptr;
    const int rc = ::sqlite3_open_v2(tmp.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    DB db(raw, ::sqlite3_close);
    if (rc != SQLITE_OK) return base::Errorf("mailapi: node db: open %s: %s", tmp, ::sqlite3_errstr(rc));
    // Schema and owner row share one transaction. Because id 0 is given explicitly, the first
    // account numbered by AUTOINCREMENT gets 1.
    auto made = Exec(db.get(), base::Format("BEGIN;%s"
                                            "INSERT INTO accounts (id, username, uid, suspended, state, "
                                            "created_at, updated_at) VALUES (0, 'vmail', %d, 0, 'active', "
                                            "datetime('now'), datetime('now'));COMMIT;",
                                            kNodeSchema, mail_uid));
    if (!made) {
      ::unlink(tmp.c_str());
      return made.error();
    }
  }
  // The mode is set under the temporary name, so the final name first appears with 0640.
  if (::chmod(tmp.c_str(), 0640) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("mailapi: node db: install %s: %w", path, base::SysError(err));
  }
  // Postfix's lookups drop every group but their own: the daemons read by ACL, as on the
  // main node. Hosts without the users or ACL support keep the root-only file.
  for (const char* user : {"postfix", "dovecot"}) {
    (void)runner.Run(ctx, {.Argv = {"setfacl", "-m", base::Format("u:%s:x", user), dir}});
    (void)runner.Run(ctx, {.Argv = {"setfacl", "-m", base::Format("u:%s:r", user), path}});
  }
  // The setfacl results are dropped, so success means the database is in place, not that the
  // daemons were granted access.
  return {};
}

// The directory is opened first and its owner changed through the descriptor, so both steps act on
// the same object; O_NOFOLLOW refuses a symbolic link as the last path component. mail_uid serves
// as both user and group id, and entries inside the home are left alone.
base::Result<void> EnsureMailHome(const std::string& home, uint32_t mail_uid) {
  if (auto r = base::MkdirAll(home, 0700); !r) return base::Errorf("mailapi: mail home: %w", r.error());
  const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errorf("mailapi: mail home: open %s: %w", home, base::SysError(errno));
  const int rc = ::fchown(fd, mail_uid, mail_uid);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("mailapi: mail home: chown %s: %w", home, base::SysError(err));
  return {};
}

}  // namespace vestrion::agent::mailapi
