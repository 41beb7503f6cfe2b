/*
 * Answers who a hosting account is from three sources: the name service, passwd and group files
 * read directly, and the panel's SQLite database. The user and group calls go through
 * WithGrowingBuffer, and the strings they return point into that buffer, so they are used or
 * copied while it lives. The name service lookups fold a failure into "no such user", while the
 * file and database readers return an error that tells the two apart.
 */
#include "agent/host/hostuser/hostuser.h"

#include <grp.h>
#include <pwd.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "pkg/base/error.h"

namespace vestrion::agent::hostuser {
namespace {

// How long a query waits for another connection's lock on the database before it fails as busy.
constexpr int kBusyTimeoutMs = 2000;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

base::Result<FilePtr> OpenFile(const std::string& path) {
  // The e flag closes the file on exec, so a program started meanwhile does not inherit it.
  FilePtr f(std::fopen(path.c_str(), "re"));
  if (!f) return base::PathError("open", path, errno);
  return f;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// GroupGID finds the group's id by name; nullopt when there is no such group.
std::optional<gid_t> GroupGID(std::string_view group) {
  const std::string name(group);
  // The word struct is needed: the parameter named group hides the type.
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf;
  const int rc = WithGrowingBuffer(
      buf, [&](std::vector<char>& b) { return ::getgrnam_r(name.c_str(), &gr, b.data(), b.size(), &found); });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

// InGroup tells whether the user's primary group or any group listing it is gid.
bool InGroup(const char* user, gid_t primary, gid_t gid) {
  if (primary == gid) return true;
  // getgrouplist answers -1 when the array is too small and puts the needed count in n: with 100
  // groups the first round fails with n at 100, and the second fits.
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(user, primary, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // A count that did not grow would repeat the same call for ever, so it ends as "not a member",
    // as does an absurdly large one.
    if (static_cast<size_t>(n) <= groups.size() || n > 65536) return false;
    groups.resize(static_cast<size_t>(n));
  }
  return std::ranges::find(groups, gid) != groups.end();
}

// pw's strings lie in the caller's buffer, which must still be alive here. If the group is not
// found, the user is still returned, as a non-member.
std::optional<HostUser> Describe(const passwd& pw, std::string_view group) {
  HostUser out{.UID = pw.pw_uid, .InHostingGroup = false};
  if (const auto gid = GroupGID(group)) out.InHostingGroup = InGroup(pw.pw_name, pw.pw_gid, *gid);
  return out;
}

}  // namespace

std::optional<HostUser> LookupName(const std::string& name, std::string_view group) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf;
  const int rc = WithGrowingBuffer(
      buf, [&](std::vector<char>& b) { return ::getpwnam_r(name.c_str(), &pw, b.data(), b.size(), &found); });
  // A return of 0 with found left null means no such user; a non-zero return is a failed lookup,
  // and the caller gets nullopt for both.
  if (rc != 0 || found == nullptr) return std::nullopt;
  return Describe(pw, group);
}

std::optional<HostUser> LookupUID(uint32_t uid, std::string_view group) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf;
  const int rc = WithGrowingBuffer(
      buf, [&](std::vector<char>& b) { return ::getpwuid_r(uid, &pw, b.data(), b.size(), &found); });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return Describe(pw, group);
}

base::Result<FileUser> ReadUserFile(const std::string& path, uint32_t uid) {
  auto f = OpenFile(path);
  if (!f) return f.error();
  // Kept outside the loop so that a buffer grown for one entry serves the next ones too.
  std::vector<char> buf;
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    // On ERANGE the file is back at the start of the entry, so the retry reads it whole.
    const int rc = WithGrowingBuffer(
        buf, [&](std::vector<char>& b) { return ::fgetpwent_r(f->get(), &pw, b.data(), b.size(), &found); });
    // The end of the file comes back as ENOENT, so it has to be told apart from a real read error
    // before the next check.
    if (rc == ENOENT || (rc == 0 && found == nullptr)) return base::Errorf("unknown user id %d", uid);
    if (rc != 0) return base::Errorf("read %s: %w", path, base::SysError(rc));
    if (pw.pw_uid == uid) {
      return FileUser{.Name = pw.pw_name, .UID = pw.pw_uid, .GID = pw.pw_gid, .Gecos = pw.pw_gecos};
    }
  }
}

base::Result<std::vector<FileGroup>> ReadGroupFile(const std::string& path) {
  auto f = OpenFile(path);
  if (!f) return f.error();
  std::vector<FileGroup> out;
  std::vector<char> buf;
  for (;;) {
    group gr{};
    group* found = nullptr;
    const int rc = WithGrowingBuffer(
        buf, [&](std::vector<char>& b) { return ::fgetgrent_r(f->get(), &gr, b.data(), b.size(), &found); });
    if (rc == ENOENT || (rc == 0 && found == nullptr)) return out;
    // An entry too long for 64 MiB, which is 4096 bytes doubled 14 times, ends here with ERANGE;
    // the groups read so far are dropped rather than returned as a partial list.
    if (rc != 0) return base::Errorf("read %s: %w", path, base::SysError(rc));
    FileGroup g{.Name = gr.gr_name, .GID = gr.gr_gid, .Members = {}};
    // The member list ends with a null pointer. The names are copied because the next read
    // overwrites the buffer they lie in.
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) g.Members.emplace_back(*m);
    out.push_back(std::move(g));
  }
}

base::Result<bool> Suspended(const std::string& db_path, uint32_t uid) {
  sqlite3* raw = nullptr;
  // Opened read-only, a missing database is an error and is not created. NOMUTEX fits because the
  // connection stays within this call.
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Owned before rc is checked: SQLite can hand back a handle even when opening fails, and that
  // one must be closed too.
  const std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) {
    return base::Errorf("open %s: %s", db_path, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT suspended FROM accounts WHERE uid = ?", -1, &raw_stmt, nullptr) !=
      SQLITE_OK) {
    return base::Errorf("read %s: %s", db_path, sqlite3_errmsg(db.get()));
  }
  // Declared after db, so it is destroyed first and the statement is finalized before its
  // connection closes.
  const std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw_stmt);
  // Bound as 64 bits, since a uid above 2147483647 would turn negative in a signed 32-bit value.
  sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(uid));
  const int step = sqlite3_step(stmt.get());
  if (step == SQLITE_DONE) return false;
  if (step != SQLITE_ROW) return base::Errorf("read %s: %s", db_path, sqlite3_errmsg(db.get()));
  // A NULL in the column reads as 0 and so counts as not suspended.
  return sqlite3_column_int64(stmt.get(), 0) != 0;
}

}  // namespace vestrion::agent::hostuser
