#include "agent/server/authd/buckets.h"

#include <algorithm>
#include <iterator>

namespace vestrion::agent::authd {

void Buckets::Refill(Bucket& b, base::Time now) const {
  if (now <= b.Last) return;
  const int64_t steps = now.Sub(b.Last) / interval_;
  if (steps <= 0) return;
  // Tokens never exceed the capacity, so adding more steps than that changes nothing; the
  // unfinished part of an interval carries over.
  b.Tokens = std::min(capacity_, b.Tokens + std::min(steps, capacity_));
  b.Last = b.Last.Add(interval_ * steps);
}

void Buckets::Prune(base::Time now) {
  if (last_prune_ != base::Time() && now.Sub(last_prune_) < interval_) return;
  last_prune_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    Refill(it->second, now);
    it = it->second.Tokens >= capacity_ ? table_.erase(it) : std::next(it);
  }
}

bool Buckets::Take(const std::string& key, base::Time now) {
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= max_keys_) Prune(now);
    if (table_.size() >= max_keys_) return false;
    it = table_.emplace(key, Bucket{.Tokens = capacity_, .Last = now}).first;
  }
  Bucket& b = it->second;
  Refill(b, now);
  if (b.Tokens < 1) return false;
  --b.Tokens;
  return true;
}

}  // namespace vestrion::agent::authd
