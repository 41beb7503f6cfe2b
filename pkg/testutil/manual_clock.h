// ManualClock: a clock that stands still until the test moves it, and counts its reads.
#pragma once

#include <cstdint>
#include <mutex>

#include "pkg/base/timeutil.h"

namespace vestrion::testutil {

class ManualClock final : public base::Clock {
 public:
  explicit ManualClock(base::Time now) : now_(now) {}

  base::Time Now() const override {
    const std::lock_guard lock(mu_);
    ++reads_;
    return now_;
  }
  void Set(base::Time t) {
    const std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(base::Duration d) {
    const std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  // Reads counts the calls of Now. A component that reads the clock before each round of
  // work lets a test prove "nothing happened": once the count has grown by more than the
  // number of readers, one of them has read twice, so one round begun after the count was
  // taken has run in full.
  int64_t Reads() const {
    const std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;  // guards now_ and reads_: workers read while the test moves it
  base::Time now_;
  mutable int64_t reads_ = 0;
};

}  // namespace vestrion::testutil
