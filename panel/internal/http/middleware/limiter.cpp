/*
 * Keeps a queue of admitted event times per key and admits a new one while fewer than the limit
 * lie inside the window. Allow drops expired times before it counts, and it sweeps idle keys so
 * that the map does not grow with every key ever seen.
 */
#include <algorithm>

#include "panel/internal/http/middleware/middleware.h"

namespace vestrion::middleware {

Limiter::Limiter(int limit, base::Duration window, std::shared_ptr<const base::Clock> clock)
    : limit_(limit), window_(window), clock_(std::move(clock)) {}

std::shared_ptr<Limiter> NewLimiter(int limit, base::Duration window) {
  return std::make_shared<Limiter>(limit, window, std::make_shared<base::SystemClock>());
}

bool Limiter::Allow(std::string_view key) {
  if (limit_ <= 0) return true;
  const base::Time now = clock_->Now();
  // A time equal to the cutoff is expired: with a 10 s window, an event at t=0 stops counting at
  // t=10.
  const base::Time cutoff = now.Add(-window_);
  std::lock_guard lock(mu_);
  // Keys whose newest event has left the window are dropped at most once per window.
  if (last_gc_.Add(window_) <= now) {
    last_gc_ = now;
    std::erase_if(events_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  }
  // Looked up after the sweep, which may erase this very key.
  auto it = events_.find(key);
  if (it == events_.end()) it = events_.emplace(std::string(key), std::deque<base::Time>{}).first;
  std::deque<base::Time>& times = it->second;
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (times.size() >= static_cast<size_t>(limit_)) return false;
  times.push_back(now);
  return true;
}

void Limiter::Reset(std::string_view key) {
  std::lock_guard lock(mu_);
  if (const auto it = events_.find(key); it != events_.end()) events_.erase(it);
}

}  // namespace vestrion::middleware
