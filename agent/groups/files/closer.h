// Descriptors closed off the caller's path. The last close of a file that was unlinked or
// renamed over frees its blocks there and then, which takes a file system about a second per
// GiB of a large file: an upload that replaces one answers without waiting for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/fileutil.h"

namespace vestrion::agent::files {

class Closer {
 public:
  // Descriptors waiting beyond this many are closed by the caller itself: a disk that falls
  // behind slows the uploads down rather than piling descriptors up.
  static constexpr size_t kMaxPending = 64;

  Closer();
  // Closes what is still waiting before it returns.
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Close closes fd on the closer's thread, soon.
  void Close(base::UniqueFd fd);
  // Drain returns once every descriptor handed over before it is closed.
  void Drain();

 private:
  void Loop(const std::stop_token& stop);

  std::mutex mu_;  // guards pending_ and closing_
  std::condition_variable_any cv_;
  std::deque<base::UniqueFd> pending_;
  bool closing_ = false;  // the thread holds one taken from pending_
  std::jthread thread_;   // last: stops and joins before the queue goes
};

}  // namespace vestrion::agent::files
