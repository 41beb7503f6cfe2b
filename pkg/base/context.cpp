#include "pkg/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vestrion::base {
namespace ctx_detail {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  std::optional<Context::Clock::time_point> deadline;  // the earliest of its own and its parent's
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;

  // Callbacks run one at a time, outside the lock; the one running is recorded so that
  // unregistering it from another thread waits for it to finish (its captures stay valid).
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable callback_done;

  void Cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled.load()) return;
      cancelled.store(true);
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel();
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      {
        std::lock_guard lock(mu);
        running_id = 0;
      }
      callback_done.notify_all();
    }
  }

  // Adopt registers child so that cancelling this state cancels it; returns false if
  // this state is cancelled already.
  bool Adopt(const std::shared_ptr<State>& child) {
    std::lock_guard lock(mu);
    if (cancelled.load()) return false;
    // Drop children that are gone so long-lived parents do not grow without bound.
    std::erase_if(children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    children.push_back(child);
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
    std::unique_lock lock(s->mu);
    s->callbacks.erase(id_);
    // A callback running on another thread may still use what it captured: wait for it.
    s->callback_done.wait(
        lock, [&] { return s->running_id != id_ || s->running_thread == std::this_thread::get_id(); });
  }
  state_.reset();
  id_ = 0;
}

bool Context::Done() const {
  if (!state_) return false;
  if (state_->cancelled.load()) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Context::Err() const {
  if (!state_) return Error();
  if (state_->cancelled.load()) return ErrCanceled;
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_ || !state_->deadline) return std::nullopt;
  const auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::Wait(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  auto limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, limit, [&] { return state_->cancelled.load(); });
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
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      const uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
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
  if (deadline != Context::Clock::time_point::max()) s->deadline = deadline;
  if (parent.state_) {
    if (parent.state_->deadline && (!s->deadline || *parent.state_->deadline < *s->deadline)) {
      s->deadline = parent.state_->deadline;
    }
    if (!parent.state_->Adopt(s)) s->cancelled.store(true);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace vestrion::base
