/*
 * Runs commands on a remote host through libssh. Connect vets the host, opens the TCP connection,
 * performs the handshake and checks the host key before it logs in, then hands out a shared
 * connection. On that connection RunCombined collects the whole output of one command, while
 * CommandStream delivers standard output piece by piece and keeps standard error aside. A channel
 * must be freed before its session, so a stream holds a share of the connection and gives up its
 * channel first.
 */
#include "pkg/sshexec/sshexec.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/netguard/netguard.h"

namespace vestrion::sshexec {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait, in milliseconds. Loops wake at least this often to look again at the
// context, the deadline, standard error or the end of the channel.
constexpr int kReadSliceMs = 200;
// What Close may still read of a command that was not read to its end, to learn whether it
// has ended by itself (and report its status) before it is stopped.
constexpr milliseconds kCloseDrainLimit{2'000};
// 4 MiB, checked before each read, so the last read may go past it by less than one buffer.
constexpr size_t kCloseDrainBytes = size_t{4} << 20;

// The sizes are compared first because std::equal takes the length from a alone and would read
// past the end of a shorter b.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::AsciiLower(x) == base::AsciiLower(y);
         });
}

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Closing and freeing a channel both use its session, so a Channel has to be destroyed while the
// Conn it came from is still alive.
struct ChannelFree {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c) != 0) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree>;

// ConnectDirect makes a TCP connection to the address ip (no name: nothing is looked up) within
// the connect limit and the caller's context.
base::Result<base::UniqueFd> ConnectDirect(const base::Context& ctx, const std::string& ip, int port) {
  const std::string& host = ip;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With these flags getaddrinfo rejects a name instead of looking it up, so the connection cannot
  // end at an address other than the one passed in.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return base::Errorf("lookup %s: %s", host, std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, &freeaddrinfo);
  // One deadline covers the whole list; a second address gets only the time the first one left.
  const auto deadline = Clock::now() + kConnectLimit;
  base::Error last = base::New("no address");
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the wait below can watch the context and
    // the deadline.
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last = base::Errorf("socket: %s", base::ErrnoText(errno));
      continue;
    }
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Errorf("connect: %s", base::ErrnoText(errno));
      continue;
    }
    // Waits in slices: with 450 ms left, the polls last at most 200, 200 and 50 ms. Cancellation
    // or an expired deadline ends the whole attempt, whereas a refused connection moves on to the
    // next address.
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return base::New("i/o timeout");
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kReadSliceMs)));
      if (n < 0 && errno != EINTR) return base::Errorf("poll: %s", base::ErrnoText(errno));
      if (n > 0) break;
    }
    // A socket also becomes writable when its connect has failed; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = base::Errorf("connect: %s", base::ErrnoText(err));
      continue;
    }
    // libssh drives the socket in blocking mode.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return last;
}

std::string LibError(void* handle) {
  const char* e = ssh_get_error(handle);
  return e != nullptr && *e != '\0' ? std::string(e) : std::string("unknown libssh error");
}

// Callers pass only a nonzero status. A negative one means that the channel ended without
// reporting any, for example because a signal killed the command.
base::Error ExitError(int status) {
  if (status < 0) return base::New("remote command exited without exit status");
  return base::Errorf("remote command exited with status %d", status);
}

}  // namespace

// Conn is one logged-in SSH connection; it is closed when the last holder lets it go.
struct Conn {
  ssh_session S = nullptr;
  explicit Conn(ssh_session s) : S(s) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Runs when the last shared holder is gone, so a stream that is still open keeps the session
  // alive.
  ~Conn() {
    if (ssh_is_connected(S) != 0) ssh_disconnect(S);
    ssh_free(S);
  }
};

// Close empties Ch while the stream still holds its connection; after that only closed_ keeps Read
// away from the null channel.
struct CommandStream::Impl {
  Channel Ch;
};

// A colon in the host means an IPv6 literal, which is bracketed to keep the port separable: ::1
// with port 0 gives [::1]:22.
std::string Address(std::string_view host, int port) {
  std::string h =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::to_string(port != 0 ? port : 22);
}

// Inside single quotes a POSIX shell treats only the quote itself as special, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty value
// becomes '', which is still one argument.
std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Keeps the last capacity_ bytes and reports all of data as written, even what it dropped. With a
// capacity of 8, abcdef followed by ghij leaves cdefghij; a piece of 8 bytes or more replaces the
// content with its own tail.
size_t boundedBuffer::Write(std::string_view data) {
  if (data.size() >= capacity_) {
    buf_.assign(data.substr(data.size() - capacity_));
    return data.size();
  }
  buf_.append(data);
  if (buf_.size() > capacity_) buf_.erase(0, buf_.size() - capacity_);
  return data.size();
}

// Expects the decoded key blob, not its base64 text; hashing the text would give a different
// fingerprint.
std::string hostKeyFP(std::string_view keyBlob) {
  return "SHA256:" + base::Base64Encode(base::Sha256(keyBlob), base::B64::kRawStd);
}

namespace {

// ServerKeyFP gives the fingerprint of the key the server presented in the key exchange.
std::string ServerKeyFP(ssh_session s) {
  // Each failure returns an empty string, which Connect takes to mean that no host key is known.
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return {};
  const Key key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK) return {};
  auto blob = base::Base64Decode(b64);
  // Freed before the decoding result is checked, so a failed decode does not leak the string.
  ssh_string_free_char(b64);
  if (!blob) return {};
  return hostKeyFP({reinterpret_cast<const char*>(blob->data()), blob->size()});  // NOLINT
}

}  // namespace

// captured receives the fingerprint once the server has shown its key, even if the pin or the
// login then fails, so the caller can still present it. Errors before the handshake leave it
// unchanged.
base::Result<std::shared_ptr<Conn>> Connect(const base::Context& ctx, const DialSpec& spec,
                                            std::string& captured) {
  if (spec.Hostname.empty() || spec.User.empty()) return base::New("ssh: hostname + user required");
  if (spec.PrivateKeyPEM.empty()) return base::New("ssh: private key required");
  ssh_key rawKey = nullptr;
  // Neither a passphrase nor a callback to ask for one is given, so an encrypted key ends here as
  // a parse error, before any network traffic.
  if (ssh_pki_import_privkey_base64(spec.PrivateKeyPEM.c_str(), nullptr, nullptr, nullptr, &rawKey) != SSH_OK)
    return base::Errorf("ssh: parse key: %w", base::New("not an unencrypted PEM or OpenSSH private key"));
  const Key key(rawKey);

  // The host is resolved once and the connection goes to the address that passed.
  auto vetted = netguard::Vet(spec.Hostname, spec.Resolve);
  if (!vetted) return base::Errorf("ssh: dial %s: %w", Address(spec.Hostname, spec.Port), vetted.error());
  const std::string addr = Address(*vetted, spec.Port);
  base::Result<base::UniqueFd> fd =
      spec.Dial ? spec.Dial(ctx, "tcp", addr) : ConnectDirect(ctx, *vetted, spec.Port != 0 ? spec.Port : 22);
  if (!fd) return base::Errorf("ssh: dial %s: %w", addr, fd.error());

  ssh_session s = ssh_new();
  if (s == nullptr) return base::New("ssh: handshake: out of memory");
  auto conn = std::make_shared<Conn>(s);
  // The session's own settings only: no user or system ssh_config is read.
  const bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  // The socket set below is already connected, so libssh does not resolve this name again.
  ssh_options_set(s, SSH_OPTIONS_HOST, spec.Hostname.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, spec.User.c_str());
  // The handshake and the login are bounded; later reads wait as long as the command runs.
  const auto limit = std::max(spec.HandshakeLimit, milliseconds(1));
  // The limit is split into whole seconds and the rest in microseconds: 2500 ms gives 2 and
  // 500000. The floor of 1 ms above keeps a zero or negative limit from turning into a zero
  // timeout.
  const long secs = static_cast<long>(limit.count() / 1000);
  const long usecs = static_cast<long>((limit.count() % 1000) * 1000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
  const socket_t sock = fd->get();
  // If the option is refused, fd still owns the socket and closes it on return; ownership moves
  // only after success.
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK)
    return base::New("ssh: handshake: cannot use socket");
  fd->release();  // the session closes it

  if (ssh_connect(s) != SSH_OK) {
    // The key may have been seen before the exchange failed.
    if (std::string fp = ServerKeyFP(s); !fp.empty()) captured = std::move(fp);
    return base::Errorf("ssh: handshake: %w", base::New(LibError(s)));
  }
  // Nothing is sent in the login before the key is checked.
  captured = ServerKeyFP(s);
  // Without a fingerprint there is nothing to compare, so the login is not attempted.
  if (captured.empty()) return base::Errorf("ssh: handshake: %w", base::New("no server host key"));
  if (!spec.PinnedHostKeyFP.empty() && !EqualFold(spec.PinnedHostKeyFP, captured))
    return base::Errorf(
        "ssh: handshake: %w",
        base::Errorf(
            "ssh: host-key fingerprint mismatch (got %s, want %s) — re-pin from the panel UI to accept",
            captured, spec.PinnedHostKeyFP));
  const int rc = ssh_userauth_publickey(s, nullptr, key.get());
  // The banner is printed for a refused login too, as it may explain the refusal. libssh allocated
  // it, so it is freed here.
  if (char* banner = ssh_get_issue_banner(s); banner != nullptr) {
    std::fputs(banner, stderr);
    ssh_string_free_char(banner);
  }
  if (rc != SSH_AUTH_SUCCESS)
    return base::Errorf("ssh: handshake: %w",
                        rc == SSH_AUTH_ERROR ? base::New(LibError(s))
                                             : base::Errorf("public-key login as %q refused", spec.User));
  return conn;
}

// Standard output and standard error are appended to out in the order they are read, after
// whatever it already holds. There is no time limit: the call lasts until the remote side ends the
// channel or an error occurs. The probe errors include the output collected so far.
base::Result<void> RunCombined(Conn& conn, const std::string& command, std::string& out) {
  Channel ch(ssh_channel_new(conn.S));
  if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK)
    return base::Errorf("ssh: session: %w", base::New(LibError(conn.S)));
  if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK)
    return base::Errorf("ssh: probe exec: %w: %s", base::New(LibError(conn.S)), out);
  std::array<char, 16384> buf{};
  for (;;) {
    bool got = false;
    for (const int which : {0, 1}) {
      const int n = ssh_channel_read_nonblocking(ch.get(), buf.data(), buf.size(), which);
      if (n == SSH_ERROR) return base::Errorf("ssh: probe exec: %w: %s", base::New(LibError(conn.S)), out);
      if (n > 0) {
        out.append(buf.data(), static_cast<size_t>(n));
        got = true;
      }
    }
    // The end of the channel is considered only after a round in which both streams were empty, so
    // output that is already buffered is not lost.
    if (got) continue;
    if (ssh_channel_is_eof(ch.get()) != 0 || ssh_channel_is_closed(ch.get()) != 0) break;
    // This waits for standard output only; the time slice makes sure that a command writing just
    // to standard error is read again soon.
    if (ssh_channel_poll_timeout(ch.get(), kReadSliceMs, 0) == SSH_ERROR)
      return base::Errorf("ssh: probe exec: %w: %s", base::New(LibError(conn.S)), out);
  }
  const int status = ssh_channel_get_exit_status(ch.get());
  if (status != 0) return base::Errorf("ssh: probe exec: %w: %s", ExitError(status), out);
  return {};
}

// Returns the first and the last line and ignores those between: the lines a, b and c give a and
// c. Trimming first keeps a final newline from producing an empty last line.
base::Result<std::pair<std::string, std::string>> ProbeLines(std::string_view out) {
  const std::string_view text = base::Trim(out);
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Empty output still yields one empty line from the loop, so it is refused here as well.
  if (lines.size() < 2) return base::Errorf("ssh: probe output unexpected: %q", std::string(text));
  return std::pair{std::string(base::Trim(lines.front())), std::string(base::Trim(lines.back()))};
}

// --- Streams ---------------------------------------------------------------------------

CommandStream::CommandStream(std::shared_ptr<Conn> conn, std::unique_ptr<Impl> impl)
    : conn_(std::move(conn)), impl_(std::move(impl)) {}

// Does nothing more if Close was already called. Otherwise the exit status is lost, and the drain
// in Close can hold up destruction for about two seconds.
CommandStream::~CommandStream() {
  (void)Close();
}

// Success means that the server accepted the request, not that the command worked; its exit status
// comes from Close. startWhat names the step in the error text.
base::Result<std::unique_ptr<CommandStream>> CommandStream::Start(std::shared_ptr<Conn> conn,
                                                                  const std::string& command,
                                                                  std::string_view startWhat) {
  Channel ch(ssh_channel_new(conn->S));
  if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK)
    return base::Errorf("ssh: session: %w", base::New(LibError(conn->S)));
  if (ssh_channel_request_exec(ch.get(), command.c_str()) != SSH_OK)
    return base::Errorf("ssh: %s: %w", startWhat, base::New(LibError(conn->S)));
  auto impl = std::make_unique<Impl>();
  impl->Ch = std::move(ch);
  return std::unique_ptr<CommandStream>(new CommandStream(std::move(conn), std::move(impl)));
}

// DrainStderr keeps the standard error flowing: left unread it would fill the channel's
// window and stall the standard output too.
void CommandStream::DrainStderr() {
  std::array<char, 16384> buf{};
  for (;;) {
    const int n = ssh_channel_read_nonblocking(impl_->Ch.get(), buf.data(), buf.size(), 1);
    if (n <= 0) return;
    stderr_.Write({buf.data(), static_cast<size_t>(n)});
  }
}

// Zero bytes for a non-empty buffer mean the end of the output, not an error. A quiet command is
// waited for without limit, in slices that keep standard error drained.
base::Result<size_t> CommandStream::Read(std::span<char> buf) {
  if (closed_) return base::New("ssh: read after close");
  if (eof_ || buf.empty()) return size_t{0};
  ssh_channel ch = impl_->Ch.get();
  // libssh returns the count as an int, so a larger request is cut to what an int can hold.
  const auto want = static_cast<uint32_t>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    DrainStderr();
    const int n = ssh_channel_read_timeout(ch, buf.data(), want, 0, kReadSliceMs);
    if (n > 0) return static_cast<size_t>(n);
    if (n == SSH_ERROR) return base::Errorf("ssh: read: %s", LibError(conn_->S));
    // Collects what arrived on standard error during the wait, before the end is declared and
    // reading stops.
    DrainStderr();
    if (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_closed(ch) != 0) {
      eof_ = true;
      return size_t{0};
    }
  }
}

// Only the first call reports the exit status; later ones return success. A command that has not
// ended within the drain limits is sent TERM and yields no error, so a caller that needs the
// status reads to the end first.
base::Result<void> CommandStream::Close() {
  if (closed_) return {};
  if (!eof_) {
    // A command that has already finished is read out and its status reported; one still
    // writing is not waited for.
    std::array<char, 65536> sink{};
    const auto until = Clock::now() + kCloseDrainLimit;
    size_t drained = 0;
    ssh_channel ch = impl_->Ch.get();
    while (!eof_ && drained < kCloseDrainBytes && Clock::now() < until) {
      DrainStderr();
      const int n = ssh_channel_read_timeout(ch, sink.data(), sink.size(), 0, kReadSliceMs);
      // eof_ stays false here, so the command is treated below as unfinished.
      if (n == SSH_ERROR) break;
      if (n > 0) {
        drained += static_cast<size_t>(n);
        continue;
      }
      DrainStderr();
      if (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_closed(ch) != 0) eof_ = true;
    }
  }
  closed_ = true;
  base::Error err;
  if (eof_) {
    if (const int status = ssh_channel_get_exit_status(impl_->Ch.get()); status != 0) err = ExitError(status);
  } else {
    // Ending the channel and the connection makes sshd close the command's pipes, so its
    // next write fails; the signal stops one that is not writing.
    ssh_channel_request_send_signal(impl_->Ch.get(), "TERM");
  }
  // The channel goes first because conn_ may be the last holder, and letting it go then frees the
  // session the channel belongs to.
  impl_->Ch.reset();
  conn_.reset();
  if (err) return err;
  return {};
}

}  // namespace vestrion::sshexec
