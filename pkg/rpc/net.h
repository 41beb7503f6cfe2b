// Unix stream connections with per-direction deadlines, the transport of the agent RPC.
//
// Errors of the socket layer carry a NetError detail ("<op> unix <path>: <cause>"), so a
// caller can tell a transport failure from anything else with err.As<NetError>().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/result.h"

namespace vestrion::rpc {

// The expiry of a read, write or dial deadline.
inline const base::Error ErrTimeout = base::Sentinel("i/o timeout");
// Use of a connection after Close.
inline const base::Error ErrNetClosed = base::Sentinel("use of closed network connection");

// NetError marks an error raised by the socket layer: a failed dial, read or write, or an
// expired deadline. A timeout also matches base::ErrDeadlineExceeded.
class NetError final : public base::ErrorDetail {
 public:
  NetError(std::string op, bool timeout) : op_(std::move(op)), timeout_(timeout) {}
  const std::string& op() const { return op_; }
  bool Timeout() const { return timeout_; }
  bool Matches(const base::Error& target) const override;

 private:
  std::string op_;
  bool timeout_;
};

// MakeNetError builds "<op> unix <addr>: <cause>" with a NetError detail; cause stays reachable.
base::Error MakeNetError(std::string_view op, std::string_view addr, const base::Error& cause);

// ByteReader is a source of bytes: Read returns at least one byte, or an error
// (base::ErrEOF once the source is exhausted).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// ByteWriter is a sink of bytes: Write writes all of data or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual base::Result<void> Write(std::string_view data) = 0;
};

// Conn is one connected unix stream socket. Reads and writes block until done or until
// their deadline passes; no deadline means no bound.
class Conn final : public ByteReader, public ByteWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Conn takes over a connected socket (made non-blocking here); addr names the peer in
  // error texts.
  Conn(base::UniqueFd fd, std::string addr);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<void> Write(std::string_view data) override;

  void SetReadDeadline(std::optional<Clock::time_point> t) { read_deadline_ = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) { write_deadline_ = t; }

  // PeerHungUp tells, without waiting, whether the peer has closed its end or the
  // connection has failed.
  bool PeerHungUp() const;

  // Shutdown wakes a read or write blocked in another thread; the descriptor stays open.
  void Shutdown();
  // Close releases the socket; later reads and writes fail with ErrNetClosed.
  base::Result<void> Close();

  int fd() const { return fd_.get(); }
  const std::string& addr() const { return addr_; }

 private:
  // WaitReady polls for events until the deadline; the error is a timeout or a poll failure.
  base::Error WaitReady(short events, std::optional<Clock::time_point> deadline, std::string_view op) const;

  base::UniqueFd fd_;
  std::string addr_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

// DialUnix connects to the unix stream socket at path, bounded by timeout and by ctx
// (its deadline and its cancellation).
base::Result<std::unique_ptr<Conn>> DialUnix(const base::Context& ctx, const std::string& path,
                                             std::chrono::nanoseconds timeout);

// ListenUnix binds and listens on a unix stream socket at path (which must not exist).
base::Result<base::UniqueFd> ListenUnix(const std::string& path, int backlog = 64);

}  // namespace vestrion::rpc
