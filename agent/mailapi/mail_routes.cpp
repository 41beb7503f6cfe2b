// The mail routes: domains, mailboxes, aliases and DKIM keys on the node, with their rows in
// the node's database.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "agent/mailapi/server.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/types/checks.h"

namespace vestrion::agent::mailapi {
namespace {

// Limits one run of the sqlite3 program, including any wait for a lock on the database.
constexpr auto kSqlTimeout = std::chrono::seconds(10);

struct EnsureDomainReq {
  std::string Domain;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("domain", &EnsureDomainReq::Domain));
  }
};

// HandleCreateMailbox tests PasswordHash for being empty and leaves the domain and local part to
// ValidateDomainLocalPart. QuotaBytes starts at 0 and is stored as given.
struct CreateMailboxReq {
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;
  int64_t QuotaBytes = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &CreateMailboxReq::Domain),
                              Field("local_part", &CreateMailboxReq::LocalPart),
                              Field("password_hash", &CreateMailboxReq::PasswordHash),
                              Field("quota_bytes", &CreateMailboxReq::QuotaBytes));
  }
};

struct UpdateMailboxReq {
  std::string PasswordHash;
  // Optional so that an absent quota, which leaves the row alone, differs from an explicit 0,
  // which is written.
  std::optional<int64_t> QuotaBytes;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("password_hash", &UpdateMailboxReq::PasswordHash),
                              Field("quota_bytes", &UpdateMailboxReq::QuotaBytes));
  }
};

struct CreateAliasReq {
  std::string Domain;
  std::string LocalPart;
  std::string Target;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("domain", &CreateAliasReq::Domain),
                              Field("local_part", &CreateAliasReq::LocalPart),
                              Field("target", &CreateAliasReq::Target));
  }
};

// TempFile is a file in the temporary directory, removed with this object.
class TempFile {
 public:
  static base::Result<TempFile> Make(std::string_view pattern_prefix) {
    const char* dir = std::getenv("TMPDIR");
    std::string path =
        base::Format("%s/%sXXXXXX.tar.gz", dir != nullptr && *dir != '\0' ? dir : "/tmp", pattern_prefix);
    // mkstemps replaces the six X's in path itself and creates the file in the same step, so the
    // name cannot collide with an existing one. The 7 is the length of ".tar.gz", the part after
    // the X's that must stay.
    const int fd = ::mkstemps(path.data(), 7);
    if (fd < 0) return base::Errorf("create temp file: %w", base::SysError(errno));
    return TempFile(fd, std::move(path));
  }
  // The source's descriptor becomes -1, so the two destructors do not close the same number twice.
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // May be called repeatedly: the -1 stops a second close, which could otherwise hit a descriptor
  // that has since been reused for something else.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Release hands the file's removal to the caller.
  std::string Release() {
    // The empty path left behind tells the destructor to skip unlink, so the file outlives this
    // object and the caller must remove it.
    Close();
    return std::exchange(path_, std::string());
  }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// DecodeBody reads a JSON request body into rec; false when it has answered.
template <typename T>
bool DecodeBody(https::Request& r, https::Response& w, T& rec) {
  // Only an oversized body gets 413; other read errors and malformed JSON share the 400. In each
  // case the answer is already in w, so a handler just returns on false.
  auto body = r.ReadBody(kMaxBody);
  if (!body && body.error().Is(https::ErrBodyTooLarge)) {
    WriteErr(w, 413, "body_too_large", "request body too large");
    return false;
  }
  if (!body || !base::json::UnmarshalInto(*body, rec)) {
    WriteErr(w, 400, "bad_request", "invalid json");
    return false;
  }
  return true;
}

// OR IGNORE leaves an existing domain row as it is, so this can stand in front of a mailbox or
// alias insert whether or not the domain is known. The insert that follows looks up the row's id.
std::string DomainRowScript(std::string_view domain) {
  return base::Format(
      "INSERT OR IGNORE INTO mail_domains (account_id, domain, state, created_at, updated_at)\n"
      "  VALUES (0, %s, 'active', datetime('now'), datetime('now'));\n",
      SqlText(domain));
}

// Completes an UPDATE or DELETE on mailboxes or mail_aliases, which both have local_part and
// domain_id. For an unknown domain the subquery is NULL, the comparison matches no row, and the
// statement succeeds without changing anything.
std::string WhereMailbox(std::string_view local_part, std::string_view domain) {
  return base::Format(
      " WHERE local_part = %s\n   AND domain_id = (SELECT id FROM mail_domains WHERE domain = %s);\n",
      SqlText(local_part), SqlText(domain));
}

// QuotaHeader reads a decimal quota: no number counts as 0, one beyond the range as its bound.
int64_t QuotaHeader(std::string_view text) {
  // Examples: "+5" gives 5, an empty or non-numeric text gives 0, "99999999999999999999" gives the
  // int64 maximum, and the same digits after a minus sign give the minimum.
  auto n = base::ParseInt<int64_t>(text, base::PlusSign::kAllowed);
  if (n) return *n;
  if (!n.error().Is(base::ErrRange)) return 0;
  return text.starts_with('-') ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace

// Returns a complete SQL literal, quotes included, so callers must not add their own: O'Brien
// becomes 'O''Brien'. Doubling the quote is enough because SQLite gives a backslash no special
// meaning in a string. NUL bytes pass through here and are refused by SqlExec.
std::string SqlText(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string SqlReal(double v) {
  // Fixed notation writes out the zeros, so 1e-7 becomes "0.0000001" and the largest doubles take
  // 309 digits before the point; 400 characters leave room for that. to_chars ignores the locale,
  // so the decimal mark stays a point.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

base::Result<void> SqlExec(base::Runner& runner, const base::Context& ctx, const std::string& db_path,
                           const std::string& script) {
  // A NUL would end the program's input line inside a quoted value.
  if (script.find('\0') != std::string::npos) return base::New("mailapi sqlite: value holds a NUL byte");
  auto [run_ctx, cancel] = base::WithTimeout(ctx, kSqlTimeout);
  // The script goes through standard input, which keeps password hashes out of the process's
  // argument list. With -bail the program stops at the first error, so a script between BEGIN and
  // COMMIT ends before its COMMIT and SQLite rolls the transaction back.
  auto res = runner.Run(run_ctx, {.Argv = {"sqlite3", "-bail", db_path}, .StdinData = script});
  cancel();
  if (!res) return base::Errorf("mailapi sqlite: %w: %s", res.error(), "");
  const std::string err(base::Trim(res->StderrData));
  if (!res->Success()) return base::Errorf("mailapi sqlite: %w: %s", res->ExitErr(), err);
  // Text on standard error counts as a failure even when the exit status reports success.
  if (!err.empty()) return base::Errorf("mailapi sqlite: %s", err);
  return {};
}

base::Result<void> Server::Sql(const base::Context& ctx, const std::string& script) {
  return SqlExec(runner_, ctx, cfg_.PanelDBPath, script);
}

// The result is dropped on purpose: the change is already stored when this is called, so a failed
// reload does not alter the answer to the client.
void Server::Reload(const base::Context& ctx, std::string_view service) {
  (void)runner_.Run(ctx, {.Argv = {"systemctl", "reload", std::string(service)}});
}

base::Result<void> Server::PersistMailbox(const base::Context& ctx, std::string_view domain,
                                          std::string_view local_part, std::string_view hash, int64_t quota) {
  // Domain row and mailbox row are written in one transaction, so a failure leaves neither. OR
  // REPLACE lets a repeated create or import overwrite the stored hash and quota, and created_at
  // starts anew with it. Taking the id through SELECT avoids a separate query for it.
  return Sql(
      ctx, base::Format("\nBEGIN;\n%s"
                        "INSERT OR REPLACE INTO mailboxes\n"
                        "  (account_id, domain_id, local_part, password_hash, quota_bytes, state, "
                        "created_at, updated_at)\n"
                        "SELECT 0, d.id, %s, %s, %d, 'active', datetime('now'), datetime('now')\n"
                        "  FROM mail_domains d WHERE d.domain = %s;\nCOMMIT;\n",
                        DomainRowScript(domain), SqlText(local_part), SqlText(hash), quota, SqlText(domain)));
}

void Server::HandleEnsureDomain(https::Request& r, https::Response& w) {
  EnsureDomainReq req;
  // Both helpers write their own error answer. The short circuit matters: after a failed decode,
  // ValidateDomain must not run on an empty domain and overwrite that answer.
  if (!DecodeBody(r, w, req) || !ValidateDomain(w, req.Domain)) return;
  if (auto e = mail_.Maildirs().EnsureDomain(cfg_.VMailUIDStart, req.Domain); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  // Only the directories are prepared here; the database row for a domain is added with its first
  // mailbox or alias through DomainRowScript.
  WriteJSON(w, 200, R"({"status":"ok"})");
}

void Server::HandleRemoveDomain(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  if (!ValidateDomain(w, domain)) return;
  if (auto e = mail_.Maildirs().RemoveDomain(cfg_.VMailUIDStart, domain); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  w.Status = 204;
}

void Server::HandleCreateMailbox(https::Request& r, https::Response& w) {
  CreateMailboxReq req;
  if (!DecodeBody(r, w, req)) return;
  if (req.PasswordHash.empty())
    return WriteErr(w, 400, "bad_request", "domain, local_part, password_hash required");
  if (!ValidateDomainLocalPart(w, req.Domain, req.LocalPart)) return;
  const uint32_t uid = cfg_.VMailUIDStart;
  // The directories come before the row, so the database does not list a mailbox whose maildir
  // could not be made. If the row then fails, the maildir stays behind.
  if (auto e = mail_.Maildirs().EnsureDomain(uid, req.Domain); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  auto path = mail_.Maildirs().CreateMailbox(uid, req.Domain, req.LocalPart);
  if (!path) return WriteErr(w, 500, "internal", path.error().Message());
  if (auto e = PersistMailbox(r.Context(), req.Domain, req.LocalPart, req.PasswordHash, req.QuotaBytes); !e) {
    logger_.Error("persistMailbox failed",
                  {{"domain", req.Domain}, {"local_part", req.LocalPart}, {"err", e.error()}});
    return WriteErr(w, 500, "internal", e.error().Message());
  }
  // The path goes through the JSON writer, which escapes it; a plain format string is used only
  // for answers made of numbers or fixed text.
  std::string out;
  base::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("maildir_path");
  jw.String(*path);
  jw.EndObject();
  WriteJSON(w, 200, std::move(out));
}

void Server::HandleUpdateMailbox(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  const std::string local = r.PathValue("localpart");
  if (!ValidateDomainLocalPart(w, domain, local)) return;
  UpdateMailboxReq req;
  if (!DecodeBody(r, w, req)) return;
  // Hash and quota are updated by separate scripts, so a hash already changed stays changed when
  // the quota update fails. A body with neither field runs no SQL and still answers 204.
  if (!req.PasswordHash.empty()) {
    auto e = Sql(r.Context(),
                 base::Format("\nUPDATE mailboxes SET password_hash = %s, updated_at = datetime('now')\n%s",
                              SqlText(req.PasswordHash), WhereMailbox(local, domain)));
    if (!e) return WriteErr(w, 500, "internal", e.error().Message());
  }
  if (req.QuotaBytes) {
    auto e = Sql(r.Context(),
                 base::Format("\nUPDATE mailboxes SET quota_bytes = %d, updated_at = datetime('now')\n%s",
                              *req.QuotaBytes, WhereMailbox(local, domain)));
    if (!e) return WriteErr(w, 500, "internal", e.error().Message());
  }
  w.Status = 204;
}

void Server::HandleDeleteMailbox(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  const std::string local = r.PathValue("localpart");
  if (!ValidateDomainLocalPart(w, domain, local)) return;
  (void)mail_.Maildirs().DeleteMailbox(cfg_.VMailUIDStart, domain, local);
  // The result of removing the maildir is ignored, so the row goes even when that step fails, and
  // this statement alone decides the answer. Deleting a mailbox that has no row succeeds as well.
  if (auto e = Sql(r.Context(), "\nDELETE FROM mailboxes\n" + WhereMailbox(local, domain)); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  w.Status = 204;
}

void Server::HandleUsage(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  const std::string local = r.PathValue("localpart");
  if (!ValidateDomainLocalPart(w, domain, local)) return;
  auto usage = mail_.Maildirs().MeasureUsage(cfg_.VMailUIDStart, domain, local);
  if (!usage) return WriteErr(w, 500, "internal", usage.error().Message());
  WriteJSON(w, 200, base::Format(R"({"bytes":%d,"messages":%d})", usage->Bytes, usage->Messages));
}

void Server::HandleExportMailbox(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  const std::string local = r.PathValue("localpart");
  if (!ValidateDomainLocalPart(w, domain, local)) return;
  auto tmp = TempFile::Make("mail-export-");
  if (!tmp) return WriteErr(w, 500, "internal", tmp.error().Message());
  // The file was created to reserve a unique name; Export gets the path, so the open descriptor is
  // not needed. If Export fails, tmp removes the file on return.
  tmp->Close();
  if (auto e = mail_.Maildirs().Export(cfg_.VMailUIDStart, domain, local, tmp->path()); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  // The server sends the file after this handler returns, then removes it.
  std::string path = tmp->Release();
  // The lambda holds its own copy of the path because it runs after this handler's locals are
  // gone.
  w.Cleanup = [path] { ::unlink(path.c_str()); };
  w.FilePath = path;
  w.Status = 200;
  w.SetHeader("Content-Type", "application/octet-stream");
}

void Server::HandleImportMailbox(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  const std::string local = r.PathValue("localpart");
  if (!ValidateDomainLocalPart(w, domain, local)) return;
  // The body is the archive itself, so the hash and quota travel in headers. Both are read before
  // the temporary file is made, which lets a request without a hash fail without reading its body.
  const std::string hash = r.Header("X-Mailbox-Password-Hash");
  if (hash.empty()) return WriteErr(w, 400, "bad_request", "X-Mailbox-Password-Hash required");
  const int64_t quota = QuotaHeader(r.Header("X-Mailbox-Quota-Bytes"));
  auto tmp = TempFile::Make("mail-import-");
  if (!tmp) return WriteErr(w, 500, "internal", tmp.error().Message());
  // The archive is streamed to disk: it may be far larger than memory should hold.
  std::vector<char> buf(size_t{256} << 10);
  // The loop ends at the 0 that marks the end of the body. The mailbox is untouched until then, so
  // an upload that breaks off costs only the temporary file, which tmp removes.
  for (;;) {
    auto n = r.ReadSome(buf);
    if (!n) return WriteErr(w, 500, "internal", n.error().Message());
    if (*n == 0) break;
    if (auto e = base::WriteAll(tmp->fd(), std::string_view(buf.data(), *n)); !e)
      return WriteErr(w, 500, "internal", e.error().Message());
  }
  tmp->Close();
  if (auto e = mail_.Maildirs().EnsureDomain(cfg_.VMailUIDStart, domain); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  auto done = mail_.Maildirs().Import(r.Context(), cfg_.VMailUIDStart, domain, local, tmp->path());
  if (!done) return WriteErr(w, 500, "internal", done.error().Message());
  // The row is written once the mail is in place, so a failed import does not add or replace it.
  if (auto e = PersistMailbox(r.Context(), domain, local, hash, quota); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  WriteJSON(w, 200, base::Format(R"({"bytes":%d,"entries":%d})", done->Bytes, done->Entries));
}

void Server::HandleCreateAlias(https::Request& r, https::Response& w) {
  CreateAliasReq req;
  if (!DecodeBody(r, w, req)) return;
  if (req.Target.empty()) return WriteErr(w, 400, "bad_request", "domain, local_part, target required");
  if (!ValidateDomainLocalPart(w, req.Domain, req.LocalPart)) return;
  // The node's Postfix reads the target as the alias's list of addresses.
  if (!types::ValidAliasTarget(req.Target))
    return WriteErr(w, 400, "bad_target", "target must be one or more email addresses");
  // Uses the same pattern as PersistMailbox: the domain row is ensured and the alias inserted in
  // one transaction, and an alias that already exists gets the new target.
  auto e =
      Sql(r.Context(), base::Format("\nBEGIN;\n%s"
                                    "INSERT OR REPLACE INTO mail_aliases (domain_id, local_part, target, "
                                    "created_at, updated_at)\n"
                                    "SELECT d.id, %s, %s, datetime('now'), datetime('now')\n"
                                    "  FROM mail_domains d WHERE d.domain = %s;\nCOMMIT;\n",
                                    DomainRowScript(req.Domain), SqlText(req.LocalPart), SqlText(req.Target),
                                    SqlText(req.Domain)));
  if (!e) return WriteErr(w, 500, "internal", e.error().Message());
  // Comes after the commit, so Postfix is not told to reload for a change that failed to be
  // stored.
  Reload(r.Context(), "postfix");
  WriteJSON(w, 200, R"({"status":"ok"})");
}

void Server::HandleDeleteAlias(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  const std::string local = r.PathValue("localpart");
  if (!ValidateDomainLocalPart(w, domain, local)) return;
  // WhereMailbox fits here as well, since it names only columns that mail_aliases shares with
  // mailboxes. An alias that does not exist still leads to the reload and a 204.
  if (auto e = Sql(r.Context(), "\nDELETE FROM mail_aliases\n" + WhereMailbox(local, domain)); !e)
    return WriteErr(w, 500, "internal", e.error().Message());
  Reload(r.Context(), "postfix");
  w.Status = 204;
}

void Server::HandleDKIMPublicKey(https::Request& r, https::Response& w) {
  const std::string domain = r.PathValue("domain");
  if (!ValidateDomain(w, domain)) return;
  // Asking for the key can change the node: after Ensure the tables are rebuilt and opendkim is
  // reloaded on each successful request. The rebuild has to precede the reload, or the daemon
  // would read the old tables.
  auto key = mail_.DKIM().Ensure(domain);
  if (!key) return WriteErr(w, 500, "internal", key.error().Message());
  (void)mail_.DKIM().RebuildTables();
  Reload(r.Context(), "opendkim");
  std::string out;
  base::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("dns_record");
  jw.String(key->Public.DNSRecord);
  jw.Key("public_key");
  jw.String(key->Public.PublicKey);
  jw.Key("selector");
  jw.String("default");
  jw.EndObject();
  WriteJSON(w, 200, std::move(out));
}

}  // namespace vestrion::agent::mailapi
