// The node operator's console: one page with the pairing PIN, the services, the mail queue,
// disk use and recent log lines, and the views it reads.
#include <sys/statvfs.h>

#include <charconv>

#include "agent/mailapi/console_page.h"
#include "agent/mailapi/server.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mailapi {
namespace {

constexpr auto kShortCommandLimit = std::chrono::seconds(5);
constexpr size_t kQueueSample = 20;
// Wrong console passwords a client address may send within the window.
constexpr size_t kConsoleFailures = 5;
constexpr base::Duration kConsoleWindow = std::chrono::minutes(1);

bool IsQueueIDStart(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// ClientHost is the address part of "ip:port" or "[ip]:port".
std::string ClientHost(std::string_view remote) {
  // The last colon is the one before the port, so the colons inside a bracketed IPv6 address
  // survive. The brackets stay in the result, which serves as the key for counting failures.
  const size_t colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

// Adds one member to the object that the caller has open. If statvfs fails, the member holds an
// error text in place of the sizes, so one bad path does not spoil the other's figures.
void WriteDiskMember(base::json::Writer& jw, const char* path) {
  jw.Key(path);
  jw.BeginObject();
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) {
    jw.Key("error");
    jw.String(base::Format("statfs %s: %s", path, base::SysError(errno).Message()));
    jw.EndObject();
    return;
  }
  // f_blocks and f_bavail count units of f_frsize; f_bsize stands in where a filesystem leaves
  // that at 0.
  const uint64_t b = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const uint64_t total = b * st.f_blocks;
  // f_bavail leaves out the blocks reserved for root, so these count as used. With 1000 blocks,
  // 500 free and 50 of them reserved, 450 are reported free and used_pct is 55.
  const uint64_t free_bytes = b * st.f_bavail;
  const uint64_t used = total - free_bytes;
  jw.Key("free_bytes");
  jw.Uint(free_bytes);
  jw.Key("total_bytes");
  jw.Uint(total);
  jw.Key("used_bytes");
  jw.Uint(used);
  jw.Key("used_pct");
  jw.Double(total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100);
  jw.EndObject();
}

}  // namespace

QueueSummary ParsePostqueue(std::string_view out) {
  QueueSummary q;
  while (out.ends_with('\n')) out.remove_suffix(1);
  // The loop pushes a line before it can stop, so even empty output leaves one empty line and
  // lines.back() is valid.
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  const std::string_view last = lines.back();
  if (last.find("queue is empty") != std::string_view::npos) return q;
  // The closing line looks like "-- 23 Kbytes in 5 Requests.": the text after " in " up to the
  // next blank is the count, here 5. If it does not parse, Count keeps its default.
  if (const size_t in = last.find(" in "); in != std::string_view::npos && in > 0) {
    const std::string_view rest = last.substr(in + 4);
    if (const size_t blank = rest.find(' '); blank != std::string_view::npos && blank > 0) {
      if (auto n = base::ParseInt<int64_t>(rest.substr(0, blank)); n) q.Count = *n;
    }
  }
  for (const std::string_view line : lines) {
    // Only lines that begin with a digit or capital are taken, which skips the header, the
    // indented recipients and the closing line. The sample ends at 20 lines while Count comes from
    // the closing line, so Count may be larger.
    if (q.Sample.size() == kQueueSample) break;
    if (!line.empty() && IsQueueIDStart(line.front())) q.Sample.emplace_back(line);
  }
  return q;
}

base::Result<std::string> RunShortCommand(const std::string& program, const std::vector<std::string>& args) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShortCommandLimit);
  base::Command cmd{.Argv = {program}};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  auto res = runner.Run(ctx, cmd);
  // Read before cancel(), which ends the context as well; the other way round, every command would
  // look timed out.
  const bool timed_out = ctx.Done();
  cancel();
  if (timed_out) return base::Errorf("%s timed out", program);
  if (!res) return base::Errorf("%s: %w", program, res.error());
  if (!res->Success()) return base::Errorf("%s: %w", program, res->ExitErr());
  return std::move(res->Combined);
}

// On false the response has already been written, so callers just return; on true nothing has been
// written.
bool Server::ConsolePasswordOK(https::Request& r, https::Response& w) {
  // Has to come before any comparison: credentials such as "user:" carry an empty password and
  // would match an empty setting.
  if (cfg_.ConsolePassword.empty()) {
    WriteErr(
        w, 503, "console_password_unset",
        "console password not configured; set VESTRION_MAIL_CONSOLE_PASSWORD on the mail node, or pair via "
        "shell using the PIN from the agent log");
    return false;
  }
  const std::string host = ClientHost(r.RemoteAddr());
  const base::Time now = Now();
  {
    const std::lock_guard lock(console_mu_);
    // Addresses whose failures have all aged out are forgotten.
    for (auto it = console_failures_.begin(); it != console_failures_.end();) {
      // Every address is pruned on each call, not just the caller's, which keeps the map from
      // growing without end. erase returns the following iterator, so the loop advances once in
      // either case.
      std::erase_if(it->second, [&](base::Time t) { return now.Sub(t) > kConsoleWindow; });
      it = it->second.empty() ? console_failures_.erase(it) : std::next(it);
    }
    // At five failures even the right password is refused. Refused requests are not recorded, so
    // the block does not prolong itself: with failures at 0, 10, 20, 30 and 40 seconds, it lifts
    // just after 60, when the first one ages out.
    if (auto it = console_failures_.find(host);
        it != console_failures_.end() && it->second.size() >= kConsoleFailures) {
      WriteErr(w, 429, "too_many_attempts", "too many wrong console passwords; try again in a minute");
      return false;
    }
  }
  const std::string auth = r.Header("Authorization");
  // The scheme name is compared without regard to case, as HTTP requires, and the 6 is the length
  // of "basic " with its blank.
  if (auth.size() > 6 && base::AsciiLower(std::string_view(auth).substr(0, 6)) == "basic ") {
    if (auto raw = base::Base64Decode(base::Trim(std::string_view(auth).substr(6))); raw) {
      const std::string_view creds = base::AsText(*raw);
      // The user name is ignored. Only the first colon separates, so "ops:a:b" gives the password
      // "a:b". The comparison takes constant time, so its duration does not hint at how much of a
      // guess was right.
      if (const size_t colon = creds.find(':');
          colon != std::string_view::npos &&
          base::ConstantTimeEqual(creds.substr(colon + 1), cfg_.ConsolePassword))
        return true;
    }
    // Reached only when Basic credentials were sent and did not match. A request without them gets
    // the 401 alone, so a browser's first visit uses up no attempt.
    const std::lock_guard lock(console_mu_);
    console_failures_[host].push_back(now);
  }
  // This header makes a browser ask for the password and repeat the request with it.
  w.SetHeader("WWW-Authenticate", R"(Basic realm="vestrion mail console")");
  WriteErr(w, 401, "unauthorized", "console password required");
  return false;
}

https::Handler Server::ConsoleAuth(https::Handler next) {
  return [this, next = std::move(next)](https::Request& r, https::Response& w) {
    if (ConsolePasswordOK(r, w)) next(r, w);
  };
}

https::Handler Server::ConsoleOrAuthed(https::Handler next) {
  // Authed gets its copy of next here, before the capture below moves next away; swapping the two
  // would wrap an empty handler.
  https::Handler gated = Authed(next);
  return [this, next = std::move(next), gated = std::move(gated)](https::Request& r, https::Response& w) {
    // The console page holds only the console password; the panel holds the token.
    const std::string auth = r.Header("Authorization");
    // The scheme alone picks the check. Wrong Basic credentials end in the console's own answer
    // and are never tried as a token; everything else, a missing header included, goes to gated.
    if (auth.size() > 6 && base::AsciiLower(std::string_view(auth).substr(0, 6)) == "basic ") {
      if (ConsolePasswordOK(r, w)) next(r, w);
      return;
    }
    gated(r, w);
  };
}

void Server::RegisterConsoleRoutes(https::Router& r) {
  // Turns a member function into a handler. It holds a bare this, so the server has to outlive the
  // router.
  const auto bind = [this](void (Server::*fn)(https::Request&, https::Response&)) {
    return [this, fn](https::Request& req, https::Response& w) { (this->*fn)(req, w); };
  };
  r.Handle("GET /console/", bind(&Server::HandleConsoleIndex));
  r.Handle("GET /console", [](https::Request& /*req*/, https::Response& w) {
    w.Status = 301;
    w.SetHeader("Location", "/console/");
  });
  // The PIN is given for the console password only, whereas the queue, disk and log views also
  // accept what Authed accepts.
  r.Handle("GET /console/pin", ConsoleAuth(bind(&Server::HandleConsolePIN)));
  r.Handle("GET /console/api/queue", ConsoleOrAuthed(bind(&Server::HandleConsoleQueue)));
  r.Handle("GET /console/api/disk", ConsoleOrAuthed(bind(&Server::HandleConsoleDisk)));
  r.Handle("GET /console/api/logs", ConsoleOrAuthed(bind(&Server::HandleConsoleLogs)));
  r.Handle("GET /console/api/status", bind(&Server::HandleStatus));
}

void Server::HandleConsoleIndex(https::Request& /*r*/, https::Response& w) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.Status = 200;
  w.Body = std::string(ConsolePage());
}

void Server::HandleConsolePIN(https::Request& /*r*/, https::Response& w) {
  PairState st = State();
  if (st.Paired) return WriteErr(w, 410, "paired", "node is already paired; PIN no longer valid");
  if (st.PIN.empty()) return WriteErr(w, 410, "no_pin", "no pairing PIN; restart the agent to generate one");
  std::string out;
  base::json::Writer jw(out);
  jw.BeginObject();
  jw.Key("expires_at");
  jw.String(base::FormatRFC3339Nano(st.PINExpiry));
  jw.Key("fingerprint");
  jw.String(fpr_);
  jw.Key("pin");
  jw.String(st.PIN);
  jw.EndObject();
  WriteJSON(w, 200, std::move(out));
}

void Server::HandleConsoleQueue(https::Request& /*r*/, https::Response& w) {
  auto out = RunShortCommand("postqueue", {"-p"});
  if (!out) return WriteErr(w, 500, "postqueue_failed", out.error().Message());
  const QueueSummary q = ParsePostqueue(*out);
  std::string body;
  base::json::Writer jw(body);
  jw.BeginObject();
  jw.Key("count");
  jw.Int(q.Count);
  jw.Key("raw_len");
  jw.Int(static_cast<int64_t>(out->size()));
  jw.Key("sample");
  // An empty sample is written as null, not as [], so a reader of this JSON has to handle both
  // forms.
  if (q.Sample.empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const std::string& s : q.Sample) jw.String(s);
    jw.EndArray();
  }
  jw.EndObject();
  WriteJSON(w, 200, std::move(body));
}

void Server::HandleConsoleDisk(https::Request& /*r*/, https::Response& w) {
  std::string body;
  base::json::Writer jw(body);
  jw.BeginObject();
  WriteDiskMember(jw, "/");
  WriteDiskMember(jw, "/var/mail");
  jw.EndObject();
  WriteJSON(w, 200, std::move(body));
}

void Server::HandleConsoleLogs(https::Request& r, https::Response& w) {
  // A missing or unreadable tail leaves 100.
  int64_t n = 100;
  if (const std::string tail = r.Query("tail"); !tail.empty()) {
    if (auto v = base::ParseInt<int64_t>(tail); v) n = *v;
  }
  // Brings 0 or -5 up to 1 and 5000 down to 1000. The argument for journalctl is printed from this
  // number, so no text of the request reaches the command line.
  n = std::clamp<int64_t>(n, 1, 1000);
  auto out =
      RunShortCommand("journalctl", {"-u", "postfix", "-u", "dovecot", "-u", "vestrion-agent", "-u",
                                     "opendkim", "--no-pager", "-n", std::to_string(n), "-o", "short-iso"});
  if (!out) return WriteErr(w, 500, "journalctl_failed", out.error().Message());
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.Status = 200;
  w.Body = std::move(*out);
}

}  // namespace vestrion::agent::mailapi
