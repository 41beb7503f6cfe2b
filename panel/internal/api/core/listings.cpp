#include "panel/internal/api/core/listings.h"

namespace vestrion::api {

base::Result<ListingCache::Text> ListingCache::Get(const Scope& scope, int64_t version, const Build& build) {
  std::unique_lock lock(mu_);
  while (true) {
    Slot& slot = slots_[scope];
    slot.Used = ++tick_;
    // A listing read at a later count is newer than what the caller could read itself.
    if (slot.Body && slot.Version >= version) return slot.Body;
    if (!slot.Building) break;
    built_.wait(lock);
  }
  return BuildAndKeep(lock, scope, version, build);
}

base::Result<ListingCache::Text> ListingCache::BuildAndKeep(std::unique_lock<std::mutex>& lock,
                                                            const Scope& scope, int64_t version,
                                                            const Build& build) {
  slots_[scope].Building = true;
  EvictLocked();
  // Whatever way the build ends, the waiters wake to look again.
  struct Finish {
    ListingCache& Cache;
    std::unique_lock<std::mutex>& Lock;
    const Scope& Key;
    ~Finish() {
      if (!Lock.owns_lock()) Lock.lock();
      Cache.slots_[Key].Building = false;
      Cache.built_.notify_all();
    }
  } finish{*this, lock, scope};
  lock.unlock();
  base::Result<Text> text = build();
  lock.lock();
  Slot& slot = slots_[scope];
  if (text && *text && (!slot.Body || version >= slot.Version)) {
    slot.Version = version;
    slot.Body = *text;
  }
  return text;
}

void ListingCache::EvictLocked() {
  while (slots_.size() > kMaxScopes) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.Building) continue;  // its builder comes back to it
      if (oldest == slots_.end() || it->second.Used < oldest->second.Used) oldest = it;
    }
    if (oldest == slots_.end()) return;
    slots_.erase(oldest);
  }
}

}  // namespace vestrion::api
