#include "panel/internal/http/server/pool.h"

#include <utility>

namespace vestrion::httpserver::detail {

HandlerPool::HandlerPool(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

HandlerPool::~HandlerPool() {
  Stop();
}

void HandlerPool::Post(Job job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    finished = TakeFinishedLocked();
    queue_.push_back(std::move(job));
    try {
      StartWorkerLocked();
    } catch (...) {
      // Without any thread the job would wait forever; with one it only waits longer.
      if (counted_ == 0) {
        queue_.pop_back();
        throw;
      }
    }
  }
  cv_.notify_one();
  for (std::thread& t : finished) t.join();
}

void HandlerPool::Leave(Slot& slot) {
  std::lock_guard lock(mu_);
  if (slot.Left) return;
  slot.Left = true;
  --counted_;
  try {
    StartWorkerLocked();
  } catch (...) {
    // The jobs waiting now run when another thread is free.
  }
}

void HandlerPool::Stop() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (std::thread& t : finished_) all.push_back(std::move(t));
    finished_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : all) t.join();
}

void HandlerPool::StartWorkerLocked() {
  if (stopping_ || queue_.size() <= idle_ || counted_ >= limit_) return;
  const uint64_t id = next_id_++;
  // The entry exists before the thread, so that a failed start leaves no joinable thread behind.
  const auto it = threads_.emplace(id, std::thread()).first;
  try {
    it->second = std::thread([this, id] { Work(Slot{.ID = id}); });
  } catch (...) {
    threads_.erase(it);
    throw;
  }
  ++counted_;
}

std::vector<std::thread> HandlerPool::TakeFinishedLocked() {
  return std::exchange(finished_, {});
}

void HandlerPool::Work(Slot slot) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping with nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job(slot);
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
    if (slot.Left) break;
  }
  // A thread that left is nobody's to join; once stopping, Stop joins it.
  if (stopping_) return;
  const auto it = threads_.find(slot.ID);
  if (it == threads_.end()) return;
  finished_.push_back(std::move(it->second));
  threads_.erase(it);
}

}  // namespace vestrion::httpserver::detail
