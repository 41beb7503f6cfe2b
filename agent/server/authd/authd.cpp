/*
 * Answers password checks over a unix socket. Run prepares the socket and accepts connections;
 * HandleConn then finds the peer's uid, charges the peer's bucket (uid 0 is exempt), reads the
 * request, charges the user name's bucket, and only then lets Verify read the account and check
 * the hash. This order keeps database and hash work behind the rate limits. Connections share the
 * two bucket tables under rate_mu_, while each check opens a database handle of its own.
 */
#include "agent/server/authd/authd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "agent/groups/ssh/group.h"
#include "agent/host/hostuser/hostuser.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/passhash/passhash.h"
#include "pkg/rpc/conns.h"
#include "pkg/rpc/net.h"
#include "pkg/rpc/peer.h"

namespace vestrion::agent::authd {
namespace {

constexpr auto kConnDeadline = std::chrono::seconds(5);
constexpr int kBusyTimeoutMs = 2000;
// No user name or password comes near this; it keeps one connection from filling memory
// within its deadline.
constexpr size_t kMaxLine = 64 * 1024;

// A bucket holds its capacity and regains one token per interval: a peer uid may send 10 requests
// at once and then 10 a minute, a user name 5 at once and then 5 a minute.
constexpr int64_t kPeerCapacity = 10;
constexpr base::Duration kPeerInterval = std::chrono::seconds(6);
constexpr int64_t kUserCapacity = 5;
constexpr base::Duration kUserInterval = std::chrono::seconds(12);

// LineReader reads "\n"-ended lines through a buffer of 4096 bytes.
class LineReader {
 public:
  explicit LineReader(rpc::Conn& conn) : conn_(conn) {}

  // ReadLine gives the next line without its line feed and one carriage return before it.
  base::Result<std::string> ReadLine() {
    // A line may span several reads and one read may hold several lines; bytes after the line feed
    // stay in buf_ for the next call.
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        auto n = conn_.Read(std::span<char>(buf_));
        if (!n) {
          // End of input is plain EOF between lines but unexpected inside one, so a password cut
          // off before its line feed is refused, not checked.
          if (n.error().Is(base::ErrEOF) && !line.empty()) return base::ErrUnexpectedEOF;
          return n.error();
        }
        pos_ = 0;
        end_ = *n;
      }
      const std::string_view avail(buf_.data() + pos_, end_ - pos_);
      const size_t nl = avail.find('\n');
      const size_t take = nl == std::string_view::npos ? avail.size() : nl;
      // Checked before the append, so line never outgrows the limit: 61440 bytes collected plus
      // 4096 more make exactly 65536 and pass, one byte further fails.
      if (line.size() + take > kMaxLine) return base::Errorf("line longer than %d bytes", kMaxLine);
      line.append(avail.substr(0, take));
      pos_ += take;
      if (nl != std::string_view::npos) {
        ++pos_;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
    }
  }

 private:
  rpc::Conn& conn_;
  std::array<char, 4096> buf_{};
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct AuthRequest {
  std::string User;
  std::string Password;
};

base::Result<AuthRequest> ReadAuthRequest(rpc::Conn& conn) {
  // One reader must serve all three lines, since its buffer may already hold bytes of the later
  // ones.
  LineReader rd(conn);
  auto verb = rd.ReadLine();
  if (!verb) return verb.error();
  if (*verb != "AUTH") return base::Errorf("expected %q, got %q", std::string_view("AUTH"), *verb);
  auto user = rd.ReadLine();
  if (!user) return user.error();
  // Only the user name must not be empty; an empty password goes on to the hash check.
  if (user->empty()) return base::Errorf("empty username");
  auto password = rd.ReadLine();
  if (!password) return password.error();
  return AuthRequest{.User = std::move(*user), .Password = std::move(*password)};
}

std::optional<uint32_t> SocketPeerUID(int fd) {
  auto uid = rpc::PeerUID(fd);
  if (!uid) return std::nullopt;
  return *uid;
}

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// Wrapped into the error with %w, so that Verify can tell a failed open from a failed query in its
// log.
const base::Error ErrOpenDB = base::Sentinel("open db");

// AccountRow is what the check reads of an account.
struct AccountRow {
  std::string PasswordHash;
  int64_t Suspended = 0;
  std::string Role;
  int64_t UID = 0;
};

// ReadAccount answers nullopt when no account has that user name.
base::Result<std::optional<AccountRow>> ReadAccount(const std::string& db_path, const std::string& user) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand out a handle even when opening fails, so it is owned before rc is looked at.
  const std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  if (rc != SQLITE_OK) {
    return base::Errorf("%w %s: %s", ErrOpenDB, db_path,
                        raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  sqlite3_stmt* raw_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(),
                         "SELECT password_hash, suspended, role, uid FROM accounts WHERE username = ?", -1,
                         &raw_stmt, nullptr) != SQLITE_OK) {
    return base::Errorf("query: %s", sqlite3_errmsg(db.get()));
  }
  // Declared after db, so the statement is finalized before the handle is closed.
  const std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw_stmt);
  // Binding keeps the user name out of the SQL text, whatever characters it holds.
  sqlite3_bind_text(stmt.get(), 1, user.data(), static_cast<int>(user.size()), SQLITE_TRANSIENT);
  const int step = sqlite3_step(stmt.get());
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) return base::Errorf("query: %s", sqlite3_errmsg(db.get()));
  // A NULL hash would come back as a null pointer below, which std::string must not be built from;
  // it ends as an error, hence a refusal.
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT)
    return base::Errorf("query: password_hash is not text");
  const auto* hash = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  const auto* role = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 2));
  return AccountRow{
      .PasswordHash = std::string(hash, static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0))),
      .Suspended = sqlite3_column_int64(stmt.get(), 1),
      .Role = role != nullptr ? std::string(role) : std::string(),
      .UID = sqlite3_column_int64(stmt.get(), 3),
  };
}

}  // namespace

std::optional<HostUser> LookupHostUser(const std::string& name) {
  return hostuser::LookupName(name, ssh::kHostingGroup);
}

// The initialisers read cfg_, declared first, because cfg has been moved from by then. A clock
// given in the config is kept by reference and must outlive the server.
Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock != nullptr ? *cfg_.Clock : system_clock_),
      peer_rate_(kPeerCapacity, kPeerInterval, cfg_.MaxBuckets),
      user_rate_(kUserCapacity, kUserInterval, cfg_.MaxBuckets) {
  if (cfg_.SocketPath.empty()) cfg_.SocketPath = std::string(kDefaultSocketPath);
  if (!cfg_.PeerUID) cfg_.PeerUID = SocketPeerUID;
  if (!cfg_.HostUsers) cfg_.HostUsers = LookupHostUser;
}

bool Server::AllowPeer(uint32_t uid) {
  // sshd asks as root for every login, so a bucket of uid 0 would be one limit for the whole
  // host: one brute-forcer would lock everybody out. Its requests are limited per user name.
  if (uid == 0) return true;
  const std::lock_guard lock(rate_mu_);
  return peer_rate_.Take(std::to_string(uid), clock_.Now());
}

// A name is charged whether or not it has an account and before its password is checked, so
// correct logins spend tokens too.
bool Server::AllowUser(const std::string& user) {
  const std::lock_guard lock(rate_mu_);
  return user_rate_.Take(user, clock_.Now());
}

// Eligibility is settled first and the password compared last, so the hash is computed only for an
// account that may log in. Errors count as refusals; Reason is for the log.
Server::Verdict Server::Verify(const std::string& user, const std::string& password) const {
  auto row = ReadAccount(cfg_.DBPath, user);
  if (!row) {
    cfg_.Logger.Warn(row.error().Is(ErrOpenDB) ? "authd open db" : "authd query", {{"err", row.error()}});
    return {.Reason = "db_error"};
  }
  if (!*row) return {.Reason = "no_user"};
  const AccountRow& acc = **row;
  if (acc.Role != "user" || acc.UID < kFirstHostingUID) return {.Reason = "not_hosting_account"};
  const auto host = cfg_.HostUsers(user);
  // acc.UID is at least kFirstHostingUID here, so the cast cannot turn a negative number into a
  // large one. A row with uid 20006 whose Linux user has 20999 is refused.
  if (!host || host->UID != static_cast<uint64_t>(acc.UID) || !host->InHostingGroup)
    return {.Reason = "not_hosting_account"};
  if (acc.Suspended != 0) return {.Reason = "suspended"};
  auto match = passhash::Verify(acc.PasswordHash, password);
  if (!match) {
    cfg_.Logger.Warn("authd verify", {{"err", match.error()}});
    return {.Reason = "db_error"};
  }
  if (!*match) return {.Reason = "bad_password"};
  return {.OK = true};
}

void Server::HandleConn(base::UniqueFd fd) {
  // Asked before the descriptor moves into conn, which leaves fd empty.
  const auto peer = cfg_.PeerUID(fd.get());
  rpc::Conn conn(std::move(fd), cfg_.SocketPath);
  // One fixed point in time covers the whole exchange, so a client sending byte by byte does not
  // extend it.
  const auto deadline = rpc::Conn::Clock::now() + kConnDeadline;
  conn.SetReadDeadline(deadline);
  conn.SetWriteDeadline(deadline);
  // A client gone or too slow cannot receive the answer; that is no failure of ours.
  auto reply = [&](std::string_view word) { (void)conn.Write(std::string(word) + "\n"); };

  if (!peer) {
    reply("NO");
    cfg_.Logger.Warn("authd denied: peer credential unavailable");
    return;
  }
  // Before the request is read, so that a malformed request spends a token too.
  if (!AllowPeer(*peer)) {
    reply("RATELIMIT");
    cfg_.Logger.Warn("authd rate-limited", {{"uid", *peer}});
    return;
  }
  auto req = ReadAuthRequest(conn);
  if (!req) {
    reply("BAD");
    cfg_.Logger.Warn("authd malformed request", {{"err", req.error()}, {"uid", *peer}});
    return;
  }
  if (!AllowUser(req->User)) {
    reply("RATELIMIT");
    cfg_.Logger.Warn("authd rate-limited", {{"user", req->User}, {"peer_uid", *peer}});
    return;
  }
  const Verdict v = Verify(req->User, req->Password);
  if (v.OK) {
    reply("OK");
    cfg_.Logger.Info("authd ok", {{"user", req->User}, {"peer_uid", *peer}});
    return;
  }
  // The client gets the same word for each of Verify's refusals; only the log names the reason.
  reply("NO");
  cfg_.Logger.Info("authd denied", {{"user", req->User}, {"peer_uid", *peer}, {"reason", v.Reason}});
}

base::Result<void> Server::Run(const base::Context& ctx) {
  if (cfg_.DBPath.empty()) return base::Errorf("authd: db path is required");
  const std::string& path = cfg_.SocketPath;
  // "/run/vestrion/authd.sock" gives "/run/vestrion"; a bare file name or a path directly under
  // the root has no directory to make.
  if (const auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto r = base::MkdirAll(path.substr(0, slash), 0755); !r)
      return base::Errorf("authd: mkdir socket dir: %w", r.error());
  }
  (void)::unlink(path.c_str());
  // Binding fails on a path that exists, such as the socket of an earlier run, hence the unlink
  // above. If that could not remove it, the error shows here.
  auto listener = rpc::ListenUnix(path);
  if (!listener) return base::Errorf("authd: listen: %w", listener.error());
  // Non-blocking, so that a connection withdrawn between poll and accept cannot stall the loop.
  if (::fcntl(listener->get(), F_SETFL, ::fcntl(listener->get(), F_GETFL) | O_NONBLOCK) != 0)
    return base::Errorf("authd: listen: %w", base::SysError(errno));
  if (::chmod(path.c_str(), 0660) != 0) cfg_.Logger.Warn("chmod socket", {{"err", base::SysError(errno)}});

  cfg_.Logger.Info("authd listening", {{"socket", path}, {"db", cfg_.DBPath}});
  rpc::Connections in_flight;
  auto accepted =
      rpc::AcceptUntil(ctx, *listener, in_flight, cfg_.Logger, {.Event = "authd accept", .Prefix = "authd"},
                       rpc::AdmitAll([this](base::UniqueFd fd) { HandleConn(std::move(fd)); }));
  // The handlers use this server, so Run waits for them even when accepting failed, and only then
  // returns the error.
  in_flight.Wait();
  if (!accepted) return accepted.error();
  return {};
}

}  // namespace vestrion::agent::authd
