// Context carries cancellation and a deadline from a caller to the work it starts
// (RPC calls, store statements, workers, timers).
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   if (ctx.Done()) return ctx.Err();
//
// Cancelling a context cancels every context derived from it. Deadlines are checked when
// asked (Done, Err, Wait): blocking code polls with Remaining() as its timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace vestrion::base {

class Context;

namespace ctx_detail {
struct State;
}

// CancelFunc cancels its context; calling it again does nothing. Copyable.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ctx_detail::State;
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, std::chrono::steady_clock::time_point);
  explicit CancelFunc(std::shared_ptr<ctx_detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<ctx_detail::State> state_;
};

// CancelRegistration unregisters a callback when it is destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<ctx_detail::State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  void Reset();
  std::weak_ptr<ctx_detail::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Done reports whether the context was cancelled or its deadline has passed.
  bool Done() const;
  // Err is ErrCanceled or ErrDeadlineExceeded once Done, else the empty error.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Remaining is the time left to the deadline (never negative); nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  // Wait blocks until the context is done or timeout passes; returns Done().
  bool Wait(Clock::duration timeout) const;
  // Wait without a timeout; for a context that can never end, returns at once (false).
  bool Wait() const;

  // OnCancel runs fn once when the context is cancelled explicitly (by its own or an
  // ancestor's CancelFunc). Deadlines do not trigger it. If already cancelled, fn runs
  // now. The registration removes fn when destroyed; if fn is running on another thread
  // at that moment, the destructor waits for it, so fn may use what the caller owns.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<ctx_detail::State> s) : state_(std::move(s)) {}
  std::shared_ptr<ctx_detail::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::steady_clock::duration timeout);

}  // namespace vestrion::base
