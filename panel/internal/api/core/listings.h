// Encoded listings kept between requests (for the route groups). A listing is built from
// the store for one caller's scope and kept with the store's change count it was read at;
// callers asking at that count, or an earlier one, share its bytes, and a later count
// builds it again. Callers asking while the same listing is being built wait for that
// build, so a burst of readers after a change costs one read and one buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "panel/internal/http/handler/handler.h"
#include "pkg/base/result.h"

namespace vestrion::api {

class ListingCache {
 public:
  using Text = handler::Answer::Text;
  using Build = std::function<base::Result<Text>()>;
  // Scope names whose listing it is: the caller's role and account (0 for all accounts).
  using Scope = std::pair<std::string, int64_t>;

  // The most scopes kept; beyond it the one asked for longest ago goes.
  static constexpr size_t kMaxScopes = 64;

  // Get answers the listing of scope as of version: the kept one when it was read at
  // version or later, else what build reads, kept unless a later one was kept meanwhile.
  // A failed build is answered and keeps nothing. build runs without the cache's lock.
  base::Result<Text> Get(const Scope& scope, int64_t version, const Build& build);

 private:
  struct Slot {
    int64_t Version = 0;
    Text Body;  // empty until first built
    bool Building = false;
    uint64_t Used = 0;  // the tick of the last Get for it
  };
  base::Result<Text> BuildAndKeep(std::unique_lock<std::mutex>& lock, const Scope& scope, int64_t version,
                                  const Build& build);
  void EvictLocked();

  std::mutex mu_;  // guards the fields below
  std::condition_variable built_;
  std::map<Scope, Slot> slots_;
  uint64_t tick_ = 0;
};

}  // namespace vestrion::api
