#include "panel/internal/httpapi/listings.h"

namespace vestrion::httpapi {

base::Result<ListingCache::Text> ListingCache::Get(const Scope& scope, int64_t version, const Build& build) {
  std::unique_lock lock(mu_);
  while (true) {
    Slot& slot = slots_[scope];
    slot.used = ++tick_;
    // A listing read at a later count is newer than what the caller could read itself.
    if (slot.text && slot.version >= version) return slot.text;
    if (!slot.building) break;
    built_.wait(lock);
  }
  return BuildAndKeep(lock, scope, version, build);
}

base::Result<ListingCache::Text> ListingCache::BuildAndKeep(std::unique_lock<std::mutex>& lock,
                                                            const Scope& scope, int64_t version,
                                                            const Build& build) {
  slots_[scope].building = true;
  EvictLocked();
  // Whatever way the build ends, the waiters wake to look again.
  struct Finish {
    ListingCache& cache;
    std::unique_lock<std::mutex>& lock;
    const Scope& scope;
    ~Finish() {
      if (!lock.owns_lock()) lock.lock();
      cache.slots_[scope].building = false;
      cache.built_.notify_all();
    }
  } finish{*this, lock, scope};
  lock.unlock();
  base::Result<Text> text = build();
  lock.lock();
  Slot& slot = slots_[scope];
  if (text && *text && (!slot.text || version >= slot.version)) {
    slot.version = version;
    slot.text = *text;
  }
  return text;
}

void ListingCache::EvictLocked() {
  while (slots_.size() > kMaxScopes) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.building) continue;  // its builder comes back to it
      if (oldest == slots_.end() || it->second.used < oldest->second.used) oldest = it;
    }
    if (oldest == slots_.end()) return;
    slots_.erase(oldest);
  }
}

}  // namespace vestrion::httpapi
