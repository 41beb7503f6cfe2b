/*
 * Passes descriptors from callers to one thread through a bounded queue: Close adds at the back,
 * Loop closes from the front, and Drain waits until the queue is empty and no close is under way.
 */
#include "agent/groups/files/closer.h"

#include <utility>

namespace vestrion::agent::files {

Closer::Closer() : thread_([this](const std::stop_token& stop) { Loop(stop); }) {}

Closer::~Closer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Closer::Close(base::UniqueFd fd) {
  if (!fd) return;
  {
    const std::lock_guard lock(mu_);
    if (pending_.size() < kMaxPending) {
      pending_.push_back(std::move(fd));
      cv_.notify_all();
      return;
    }
  }
  fd.reset();
}

void Closer::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.empty() && !closing_; });
}

void Closer::Loop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, stop, [&] { return !pending_.empty(); });
    if (pending_.empty()) return;  // stopped with nothing left
    base::UniqueFd fd = std::move(pending_.front());
    pending_.pop_front();
    closing_ = true;
    lock.unlock();
    // Closed without the lock, so that a slow close does not hold up callers; closing_ keeps Drain
    // waiting meanwhile.
    fd.reset();
    lock.lock();
    closing_ = false;
    cv_.notify_all();
  }
}

}  // namespace vestrion::agent::files
