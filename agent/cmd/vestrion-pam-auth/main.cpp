// vestrion-pam-auth: sshd's PAM stack runs this (pam_exec, quiet, expose_authtok) so that a
// hosting account can log in with its panel password. It knows no passwords or hashes: it
// forwards the PAM user and the typed password to the agent's password-check daemon and turns
// the one-word answer into its exit status. Status 0 admits; any failure is status 1, after
// which PAM goes on with its other rules, so a broken agent never admits anyone.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/net.h"

namespace {

using namespace vestrion;  // NOLINT(google-build-using-namespace)

constexpr std::string_view kDefaultSocket = "/run/vestrion/authd.sock";
constexpr auto kDialTimeout = std::chrono::seconds(2);
constexpr auto kExchangeTimeout = std::chrono::seconds(5);

[[noreturn]] void Fail(std::string_view raw_user, std::string_view reason) {
  const std::string line =
      base::Format("vestrion-pam-auth: deny user=%s reason=%s\n", base::Quote(raw_user), base::Quote(reason));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::exit(1);
}

std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// ReadFirstLine reads up to and including the first line feed, or to the end of the stream,
// and drops the trailing carriage returns and line feeds. The end of the stream is no error.
template <typename ReadFn>
base::Result<std::string> ReadFirstLine(ReadFn read) {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = read(c);
    if (!n) {
      if (n.error().Is(base::ErrEOF)) break;
      return n.error();
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  return TrimLineEnd(std::move(line));
}

base::Result<size_t> ReadStdinByte(char& c) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return size_t{1};
    if (n == 0) return base::ErrEOF;
    if (errno != EINTR) return base::SysError(errno);
  }
}

int Run() {
  const char* env_user = std::getenv("PAM_USER");
  const std::string raw_user = env_user != nullptr ? env_user : "";
  const std::string user(base::Trim(raw_user));
  if (user.empty()) Fail(raw_user, "missing PAM_USER");

  auto password = ReadFirstLine(ReadStdinByte);
  if (!password) Fail(raw_user, "read password: " + password.error().Message());

  const char* env_socket = std::getenv("VESTRION_AUTHD_SOCKET");
  const std::string socket =
      env_socket != nullptr && *env_socket != '\0' ? env_socket : std::string(kDefaultSocket);
  auto conn = rpc::DialUnix(base::Context::Background(), socket, kDialTimeout);
  if (!conn) Fail(raw_user, "dial authd: " + conn.error().Message());

  const auto deadline = rpc::Conn::Clock::now() + kExchangeTimeout;
  (*conn)->SetReadDeadline(deadline);
  (*conn)->SetWriteDeadline(deadline);
  if (auto w = (*conn)->Write(base::Format("AUTH\n%s\n%s\n", user, *password)); !w)
    Fail(raw_user, "write authd: " + w.error().Message());

  auto answer = ReadFirstLine([&](char& c) { return (*conn)->Read(std::span<char>(&c, 1)); });
  if (!answer) Fail(raw_user, "read authd: " + answer.error().Message());
  if (*answer != "OK") Fail(raw_user, "authd: " + *answer);
  return 0;
}

}  // namespace

int main() {
  return Run();
}
