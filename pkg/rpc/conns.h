// Connections: the connection threads of a unix-socket server and the connections they hold
// open, so that a stop can shut them down and wait for the threads to end.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/rpc/net.h"

namespace vestrion::rpc {

// Connections counts the connection threads and knows the open connections, so that a stop
// can shut them down (waking writes to a client that no longer reads) and wait for the
// threads to end.
class Connections {
 public:
  void Started() {
    const std::lock_guard lock(mu_);
    ++running_;
  }
  void Finished() {
    const std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }
  // Track registers an open connection; false once stopping (the caller then drops it).
  bool Track(Conn* c) {
    const std::lock_guard lock(mu_);
    if (stopping_) return false;
    open_.insert(c);
    return true;
  }
  void Untrack(Conn* c) {
    const std::lock_guard lock(mu_);
    open_.erase(c);
  }
  // ShutdownReads ends every connection's reads (a wait for the first frame, a client's
  // input) and lets no new connection in; writes still go out.
  void ShutdownReads() {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    for (Conn* c : open_) ::shutdown(c->fd(), SHUT_RD);
  }
  // ShutdownAll also wakes writes blocked on a client that does not read.
  void ShutdownAll() {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    for (Conn* c : open_) c->Shutdown();
  }
  // WaitFor waits for every connection thread to end; false when timeout passed first.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::set<Conn*> open_;
  int running_ = 0;
  bool stopping_ = false;
};

// AcceptNames are the texts a server's accept loop logs and wraps its errors in.
struct AcceptNames {
  std::string_view Event;   // the log line of a failed accept, e.g. "accept"
  std::string_view Prefix;  // of the error texts, e.g. "agent-rpc"
};

// Admit runs on the accepting thread for each new connection, before a thread is spent on
// it: it answers the work that serves the connection on a thread of its own, or nothing when
// it refused the connection (which it then closes).
using Admit = std::function<std::move_only_function<void()>(base::UniqueFd fd)>;

// AcceptUntil accepts connections on listener until stop and runs the work that admit
// answers for each on a thread of its own that conns counts; then it closes the listener and
// returns. Ending and waiting for the threads still running is the caller's. Out of
// descriptors, memory or threads, it waits a little before the next accept instead of
// spinning, and logs one warning for the whole stretch.
base::Result<void> AcceptUntil(const base::Context& stop, base::UniqueFd& listener, Connections& conns,
                               const base::Logger& log, const AcceptNames& names, const Admit& admit);

// AdmitAll admits every connection, to be served by serve on its own thread.
Admit AdmitAll(std::function<void(base::UniqueFd)> serve);

}  // namespace vestrion::rpc
