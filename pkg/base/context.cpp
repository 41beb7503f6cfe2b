#include "pkg/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vestrion::base {
namespace ctx_detail {

struct State {
  std::mutex Mu;
  std::condition_variable CV;
  std::atomic<bool> Cancelled{false};
  std::optional<Context::Clock::time_point> Deadline;  // the earliest of its own and its parent's
  std::vector<std::weak_ptr<State>> Children;
  static constexpr size_t kMinCompactAt = 16;
  size_t CompactAt = kMinCompactAt;  // Children's size at which the gone ones are dropped
  std::map<uint64_t, std::function<void()>> Callbacks;
  uint64_t NextID = 1;

  // Callbacks run one at a time, outside the lock; the one running is recorded so that
  // unregistering it from another thread waits for it to finish (its captures stay valid).
  uint64_t RunningID = 0;
  std::thread::id RunningThread;
  std::condition_variable CallbackDone;

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(Mu);
      if (Cancelled.load()) return;
      Cancelled.store(true);
      kids.swap(Children);
    }
    CV.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(Mu);
        if (Callbacks.empty()) break;
        auto it = Callbacks.begin();
        RunningID = it->first;
        RunningThread = std::this_thread::get_id();
        fn = std::move(it->second);
        Callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lock(Mu);
        RunningID = 0;
      }
      CallbackDone.notify_all();
    }
  }

  // Adopt registers child so that cancelling this state cancels it; returns false if
  // this state is cancelled already.
  bool Adopt(const std::shared_ptr<State>& child) {
    std::lock_guard lock(Mu);
    if (Cancelled.load()) return false;
    // Drop children that are gone so long-lived parents do not grow without bound; only once
    // the list has doubled since, so that a parent of many live children (a server's of its
    // requests) does not walk them all on every adoption.
    if (Children.size() >= CompactAt) {
      std::erase_if(Children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      CompactAt = std::max(kMinCompactAt, 2 * Children.size());
    }
    Children.push_back(child);
    return true;
  }
};

}  // namespace ctx_detail

using ctx_detail::State;

void CancelFunc::operator()() const {
  if (state_) state_->Cancel();
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  Reset();
}

void CancelRegistration::Reset() {
  if (auto s = state_.lock(); s && id_ != 0) {
    std::unique_lock lock(s->Mu);
    s->Callbacks.erase(id_);
    // A callback running on another thread may still use what it captured: wait for it.
    s->CallbackDone.wait(
        lock, [&] { return s->RunningID != id_ || s->RunningThread == std::this_thread::get_id(); });
  }
  state_.reset();
  id_ = 0;
}

bool Context::Done() const {
  if (!state_) return false;
  if (state_->Cancelled.load()) return true;
  return state_->Deadline && Clock::now() >= *state_->Deadline;
}

Error Context::Err() const {
  if (!state_) return Error();
  if (state_->Cancelled.load()) return ErrCanceled;
  if (state_->Deadline && Clock::now() >= *state_->Deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->Deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_ || !state_->Deadline) return std::nullopt;
  const auto left = *state_->Deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Wait(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  auto limit = until;
  if (state_->Deadline && *state_->Deadline < limit) limit = *state_->Deadline;
  std::unique_lock lock(state_->Mu);
  state_->CV.wait_until(lock, limit, [&] { return state_->Cancelled.load(); });
  lock.unlock();
  return Done();
}

bool Context::Wait() const {
  for (;;) {
    if (Wait(std::chrono::hours(1))) return true;
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->Mu);
    if (!state_->Cancelled.load()) {
      const uint64_t id = state_->NextID++;
      state_->Callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  if (deadline != Context::Clock::time_point::max()) s->Deadline = deadline;
  if (parent.state_) {
    if (parent.state_->Deadline && (!s->Deadline || *parent.state_->Deadline < *s->Deadline)) {
      s->Deadline = parent.state_->Deadline;
    }
    if (!parent.state_->Adopt(s)) s->Cancelled.store(true);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace vestrion::base
