// The threads that run the server's handlers (internal). Handlers block on the store and
// the agent, so they run here rather than on the event loop; the bound keeps a burst of
// requests from becoming a burst of threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vestrion::httpserver::detail {

class HandlerPool {
 public:
  // The thread a job runs on; Leave takes it out of the pool.
  struct Slot {
    uint64_t ID = 0;
    bool Left = false;
  };
  using Job = std::function<void(Slot&)>;

  // limit bounds the threads that count toward it; they start as work arrives.
  explicit HandlerPool(size_t limit);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Post queues a job; it runs once a thread is free. A job must not throw.
  void Post(Job job);
  // Leave is for a job that keeps its thread for a long time (a WebSocket): the thread
  // stops counting toward the limit, another may start in its place, and it ends with the job.
  void Leave(Slot& slot);
  // Stop runs what is queued, waits for every job and joins the threads. Nothing may be
  // posted afterwards.
  void Stop();

 private:
  void Work(Slot slot);
  // StartWorkerLocked starts a thread when queued jobs outnumber the idle threads.
  void StartWorkerLocked();
  std::vector<std::thread> TakeFinishedLocked();

  const size_t limit_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that left and ended, joined by the next caller
  size_t counted_ = 0;                 // threads counting toward the limit
  size_t idle_ = 0;                    // counted threads waiting for a job
  uint64_t next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace vestrion::httpserver::detail
