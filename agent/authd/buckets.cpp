#include "agent/authd/buckets.h"

#include <algorithm>
#include <iterator>

namespace vestrion::agent::authd {

void Buckets::Refill(Bucket& b, base::Time now) const {
  if (now <= b.last) return;
  const int64_t steps = now.Sub(b.last) / interval_;
  if (steps <= 0) return;
  // Tokens never exceed the capacity, so adding more steps than that changes nothing; the
  // unfinished part of an interval carries over.
  b.tokens = std::min(capacity_, b.tokens + std::min(steps, capacity_));
  b.last = b.last.Add(interval_ * steps);
}

void Buckets::Prune(base::Time now) {
  if (last_prune_ != base::Time() && now.Sub(last_prune_) < interval_) return;
  last_prune_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    Refill(it->second, now);
    it = it->second.tokens >= capacity_ ? table_.erase(it) : std::next(it);
  }
}

bool Buckets::Take(const std::string& key, base::Time now) {
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= max_keys_) Prune(now);
    if (table_.size() >= max_keys_) return false;
    it = table_.emplace(key, Bucket{.tokens = capacity_, .last = now}).first;
  }
  Bucket& b = it->second;
  Refill(b, now);
  if (b.tokens < 1) return false;
  --b.tokens;
  return true;
}

}  // namespace vestrion::agent::authd
