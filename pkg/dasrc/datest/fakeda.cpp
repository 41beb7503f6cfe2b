/*
 * Plays a small DirectAdmin server over TLS on a loopback port. Start builds the certificate and
 * the listening socket and launches a thread that hands each accepted connection to a worker; the
 * worker reads one request, lets Route choose the answer, writes it and closes. The lists,
 * backups, files and recorded requests are shared between workers and the test thread under mu_,
 * while the socket, port and TLS context are set before the thread starts. A creation request
 * copies a prepared backup into files_, from where it is listed, downloaded and deleted.
 */
#include "pkg/dasrc/datest/fakeda.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstring>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/pki/pki.h"

namespace vestrion::dasrc::datest {

using SSLCtx = pki::Owned<SSL_CTX, ::SSL_CTX_free>;
using SSLConn = pki::Owned<SSL, ::SSL_free>;

struct FakeDirectAdmin::SSLState {
  SSLCtx Ctx;
};

// An absent name and an empty value both give "", so a test that must tell them apart has to look
// in Form itself.
std::string FakeRequest::First(const std::string& name) const {
  const auto it = Form.find(name);
  return it == Form.end() || it->second.empty() ? std::string() : it->second.front();
}

namespace {

// Subject and issuer are the same name and the certificate is signed with its own key. The
// signature covers the other fields, so signing comes last. Version value 2 means X.509 v3.
base::Result<pki::X509Cert> SelfSigned(EVP_PKEY* key) {
  pki::X509Cert cert(X509_new());
  if (!cert) return pki::OpenSSLError("fakeda: new certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  // Points into the certificate and must not be freed; X509_set_issuer_name makes its own copy.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, pki::Uchars("directadmin.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return pki::OpenSSLError("fakeda: sign certificate");
  return cert;
}

// A code without a phrase here, such as 500 from an override, goes out as "500 Status".
std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// Encoded with the client's own EncodeParams, so a name containing a space or "&" arrives intact.
std::string ListAnswer(const std::vector<std::string>& names) {
  Params p;
  p["list[]"] = names;
  return EncodeParams(p);
}

}  // namespace

base::Result<std::unique_ptr<FakeDirectAdmin>> FakeDirectAdmin::Start(std::string user,
                                                                      std::string loginKey) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // An early return below destroys f; its destructor skips a thread that was not started and a
  // negative descriptor.
  std::unique_ptr<FakeDirectAdmin> f(new FakeDirectAdmin());
  f->auth_ = "Basic " + base::Base64Encode(user + ":" + loginKey);
  auto key = pki::GenerateP256();
  if (!key) return key.error();
  auto cert = SelfSigned(key->get());
  if (!cert) return cert.error();
  unsigned char* der = nullptr;
  // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
  // OPENSSL_free. The hash of these DER bytes is the fingerprint a client pins.
  const int len = i2d_X509(cert->get(), &der);
  if (len <= 0) return pki::OpenSSLError("fakeda: encode certificate");
  f->fingerprint_ =
      base::Sha256Hex({reinterpret_cast<const char*>(der), static_cast<size_t>(len)});  // NOLINT
  OPENSSL_free(der);
  f->ssl_ = std::make_unique<SSLState>();
  f->ssl_->Ctx.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to certificate and key, so both locals may go when Start
  // returns.
  if (!f->ssl_->Ctx || SSL_CTX_use_certificate(f->ssl_->Ctx.get(), cert->get()) != 1 ||
      SSL_CTX_use_PrivateKey(f->ssl_->Ctx.get(), key->get()) != 1)
    return pki::OpenSSLError("fakeda: TLS context");

  f->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listen_fd_ < 0) return base::SysError(errno);
  // The port stays 0, so the kernel picks a free one and getsockname then writes it into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof(addr);
  if (::bind(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||  // NOLINT
      ::listen(f->listen_fd_, 16) != 0 ||
      ::getsockname(f->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)  // NOLINT
    return base::SysError(errno);
  f->port_ = ntohs(addr.sin_port);
  // Started last, because Serve and its workers read the socket and TLS context without a lock.
  // The raw pointer stays valid when the unique_ptr moves to the caller.
  f->server_ = std::thread([p = f.get()] { p->Serve(); });
  return f;
}

FakeDirectAdmin::~FakeDirectAdmin() {
  stop_ = true;
  // The accepting thread is joined first; after that nobody can add a worker.
  if (server_.joinable()) server_.join();
  // The workers are joined outside the lock, since Route takes mu_ and a join under it could wait
  // forever.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeDirectAdmin::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { Handle(fd); });
  }
}

void FakeDirectAdmin::Handle(int fd) {
  // Limits each socket read and write to 10 seconds, so a silent client cannot block the
  // destructor's join for good.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSLConn conn(SSL_new(ssl_->Ctx.get()));
  SSL_set_fd(conn.get(), fd);
  std::string in;
  FakeRequest req;
  // A client that leaves during the handshake or before its request is complete turns ok false;
  // Route is then not called and nothing is recorded, which the pin tests rely on.
  bool ok = SSL_accept(conn.get()) == 1;
  size_t head_end = std::string::npos;
  char buf[16384];
  while (ok && head_end == std::string::npos) {
    const int n = SSL_read(conn.get(), buf, sizeof(buf));
    if (n <= 0) ok = false;
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    // The blank line may be split between two reads, so the whole input is searched again each
    // time.
    head_end = in.find("\r\n\r\n");
  }
  if (ok) {
    std::string_view head(in.data(), head_end);
    const size_t eol = head.find("\r\n");
    const auto words = base::Fields(head.substr(0, eol));
    size_t length = 0;
    // The last header line has no line break after it within head, which ends the loop. Names are
    // stored in lower case, and a repeated header keeps its last value.
    for (std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2); !rest.empty();) {
      const size_t e = rest.find("\r\n");
      const std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = base::AsciiLower(line.substr(0, colon));
      req.Headers[name] = std::string(base::Trim(line.substr(colon + 1)));
      // Without a readable number length stays 0 and no further body is awaited.
      if (name == "content-length") {
        const std::string& v = req.Headers[name];
        std::from_chars(v.data(), v.data() + v.size(), length);
      }
    }
    // Part of the body may have come with the headers. The rest is appended here and not to in,
    // because head is a view into in.
    req.Body = in.substr(head_end + 4);
    while (ok && req.Body.size() < length) {
      const int n = SSL_read(conn.get(), buf, sizeof(buf));
      if (n <= 0) ok = false;
      if (n > 0) req.Body.append(buf, static_cast<size_t>(n));
    }
    if (words.size() >= 2) {
      req.Method = words[0];
      const std::string_view target = words[1];
      const size_t q = target.find('?');
      req.Path = target.substr(0, q);
      const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
      // A POST takes its fields from the body and ignores the query. Input that does not parse
      // leaves Form empty.
      auto form = ParseQuery(req.Method == "POST" ? std::string_view(req.Body) : query);
      if (form) req.Form = std::move(*form);
    }
  }
  if (ok) {
    const FakeResponse resp = Route(req);
    const std::string head = "HTTP/1.1 " + std::to_string(resp.Status) + " " + Reason(resp.Status) +
                             "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(resp.Body.size()) + "\r\n\r\n";
    std::string out = head + resp.Body;
    // Pieces of at most 65536 bytes keep the length within an int; a 300000-byte backup takes at
    // least five.
    for (size_t off = 0; off < out.size();) {
      const int n = SSL_write(conn.get(), out.data() + off,
                              static_cast<int>(std::min<size_t>(out.size() - off, 1 << 16)));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    SSL_shutdown(conn.get());
  }
  // SSL_free leaves a descriptor set with SSL_set_fd open, so it is closed separately, after the
  // connection object is gone.
  conn.reset();
  ::close(fd);
}

// The request is recorded first, even if the login is then rejected. The handler is copied and
// called without the lock, so it may use the fake's own methods; it sees only authorised requests,
// and nullopt falls through to the routes below.
FakeResponse FakeDirectAdmin::Route(const FakeRequest& req) {
  Handler override;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    override = override_;
  }
  std::string want;
  {
    std::lock_guard lock(mu_);
    want = auth_;
  }
  const auto auth = req.Headers.find("authorization");
  if (auth == req.Headers.end() || auth->second != want) return {401, "error=1&text=Unauthorized"};
  if (override)
    if (auto r = override(req)) return *r;
  std::lock_guard lock(mu_);
  if (req.Path == "/CMD_API_SHOW_USERS") return {200, ListAnswer(users_)};
  if (req.Path == "/CMD_API_SHOW_ALL_USERS") {
    if (!admin_) return {403, "You cannot access this command"};
    return {200, ListAnswer(users_)};
  }
  if (req.Path == "/CMD_API_PACKAGES_USER") return {200, ListAnswer(packages_)};
  if (req.Path == "/CMD_API_USER_BACKUP" && req.Method == "POST") {
    // The owner comes from SetBackup, not from the request. For owner reseller1 and user bob the
    // file is /home/reseller1/user_backups/user.reseller1.bob.tar.gz, and it is there before the
    // answer goes out.
    const auto it = backups_.find(req.First("select0"));
    if (it == backups_.end()) return {200, "error=1&text=No such user"};
    const auto& [owner, content] = it->second;
    files_["/home/" + owner + "/user_backups/user." + owner + "." + it->first + ".tar.gz"] = content;
    return {200, "error=0&text=Backup created"};
  }
  if (req.Path == "/CMD_API_FILE_MANAGER" && req.Method == "GET") {
    // The added slash keeps "/home/a" from matching "/home/ab/x", and a further slash in the
    // remainder excludes files in subdirectories.
    const std::string dir = req.First("path") + "/";
    std::vector<std::string> names;
    for (const auto& [path, content] : files_)
      if (path.starts_with(dir) && path.find('/', dir.size()) == std::string::npos)
        names.push_back(path.substr(dir.size()));
    return {200, ListAnswer(names)};
  }
  if (req.Path == "/CMD_API_FILE_MANAGER" && req.Method == "POST" && req.First("button") == "delete") {
    files_.erase(req.First("path") + "/" + req.First("select0"));
    return {200, "error=0&text=Deleted"};
  }
  if (req.Path.starts_with("/CMD_FILE_MANAGER/")) {
    // Looks up the path field of the query, which is decoded, while req.Path keeps its percent
    // escapes.
    const auto it = files_.find(req.First("path"));
    if (it == files_.end()) return {404, "no such file"};
    return {200, it->second};
  }
  return {404, "unknown command"};
}

void FakeDirectAdmin::SetUsers(std::vector<std::string> users) {
  std::lock_guard lock(mu_);
  users_ = std::move(users);
}

void FakeDirectAdmin::SetPackages(std::vector<std::string> packages) {
  std::lock_guard lock(mu_);
  packages_ = std::move(packages);
}

void FakeDirectAdmin::SetAdmin(bool admin) {
  std::lock_guard lock(mu_);
  admin_ = admin;
}

// Only prepares the backup: no file exists until a creation request asks for this user. A second
// call for the same user replaces the first.
void FakeDirectAdmin::SetBackup(const std::string& owner, const std::string& user, std::string content) {
  std::lock_guard lock(mu_);
  backups_[user] = {owner, std::move(content)};
}

void FakeDirectAdmin::PutFile(const std::string& path, std::string content) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(content);
}

bool FakeDirectAdmin::HasFile(const std::string& path) const {
  std::lock_guard lock(mu_);
  return files_.contains(path);
}

// Takes the complete header value, including the "Basic " prefix.
void FakeDirectAdmin::SetAuthorization(std::string header) {
  std::lock_guard lock(mu_);
  auth_ = std::move(header);
}

// Stays in force until replaced; an empty handler brings the built-in routes back. It runs on
// worker threads, so what it captures must outlive the requests.
void FakeDirectAdmin::Override(Handler h) {
  std::lock_guard lock(mu_);
  override_ = std::move(h);
}

std::vector<FakeRequest> FakeDirectAdmin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Whatever address is asked for, the connection lands on this server. The port is captured by
// value, so the seam may outlive the fake.
netguard::Seams FakeDirectAdmin::Reach() const {
  return {.Dial = [port = port_](const std::string& /*addr*/, int /*port*/) {
    return std::pair<std::string, int>("127.0.0.1", port);
  }};
}

}  // namespace vestrion::dasrc::datest
