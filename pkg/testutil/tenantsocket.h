// A listening socket that a hosting account's process binds where a platform service listens,
// or listened before it moved: the tests of each service show that no account can take the
// service's address, and that whatever dials the service never reaches the account's socket.
//
//   auto held = testutil::TenantSocket::Bind(28001, "127.0.0.1:8080");  // a former port
//   ASSERT_TRUE(held) << held.error().Message();
//   ... restart the service, have its clients dial it ...
//   EXPECT_EQ(held->Received(), "");  // no connection, no bytes
//   EXPECT_EQ(base::ErrnoOf(testutil::TenantSocket::Bind(28001, "127.0.0.1:880").error()), EACCES);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::testutil {

class TenantSocket {
 public:
  // Bind binds target ("127.0.0.1:8080", "[::1]:8080" or a unix socket's path) and listens
  // on it in a child process that runs as uid, with gid uid and no other groups, as the
  // account's process would; the listening socket then stays with the returned value. The
  // error carries the errno of the step that failed (EACCES for a port or directory the
  // account may not take).
  static base::Result<TenantSocket> Bind(uint32_t uid, std::string_view target);

  TenantSocket(TenantSocket&& o) noexcept : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})) {}
  TenantSocket& operator=(TenantSocket&&) = delete;
  ~TenantSocket();

  // Received accepts every connection made since the last call and gives one line for each
  // with the bytes it sent within a short wait ("connection: \"GET / ...\""); empty when
  // nothing connected.
  std::string Received();

 private:
  TenantSocket(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  base::UniqueFd fd_;
  std::string path_;  // a unix socket's file, removed with the value
};

}  // namespace vestrion::testutil
