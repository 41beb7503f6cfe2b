// Token buckets keyed by text, in a table of bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "pkg/base/timeutil.h"

namespace vestrion::agent::authd {

// Buckets gives each key a bucket of capacity tokens, created full when the key is first
// seen, that gains one token back every interval. The table holds at most max_keys buckets:
// a bucket that has refilled completely reads the same as one never made, so those are
// dropped when the table is full; a full table of spent buckets refuses new keys until some
// refill, since forgetting a spent bucket would hand its key fresh tokens.
class Buckets {
 public:
  Buckets(int64_t capacity, base::Duration interval, size_t max_keys)
      : capacity_(capacity), interval_(interval), max_keys_(max_keys) {}

  // Take takes one token from key's bucket at now and reports whether there was one.
  bool Take(const std::string& key, base::Time now);

  size_t size() const { return table_.size(); }

 private:
  struct Bucket {
    int64_t Tokens = 0;
    base::Time Last;
  };

  void Refill(Bucket& b, base::Time now) const;
  // Prune drops the buckets that are full again; at most once an interval, so that a table
  // held full does not cost a scan per request.
  void Prune(base::Time now);

  int64_t capacity_;
  base::Duration interval_;
  size_t max_keys_;
  std::unordered_map<std::string, Bucket> table_;
  base::Time last_prune_;
};

}  // namespace vestrion::agent::authd
