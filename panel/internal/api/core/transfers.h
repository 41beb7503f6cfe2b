// What the file and archive transfers of every account share: slots, so that no account holds
// more than its share of transfers at once and the host no more than it can serve, and the
// buffer budget that a transfer's read-ahead (a download's windows, an upload's chunks on
// their way) draws from beyond the one unit each transfer moves.
//
//   auto slot = AdmitTransfer(limiter, account_id);
//   if (!slot) return slot.error();          // 429, the sentence below
//   ...                                      // the slot is given back when it goes
//   if (auto more = limiter.TryBuffer(unit)) { /* read one window more ahead */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::api {

// The sentence of a transfer refused for the account's or the host's share.
inline constexpr std::string_view kTooManyTransfers =
    "too many transfers at once for this account; wait for one to finish";

struct TransferLimits {
  // The agent bounds an account's open uploads at 16 and the host's at 256: the panel's
  // bounds stay below them, so that its own sentence is the one a client meets.
  size_t PerAccount = 4;
  size_t Total = 64;
  // What all transfers together may hold read ahead: 32 windows of 2 MiB.
  int64_t BufferBytes = int64_t{64} << 20;
  // How long a transfer may go without moving a byte to or from its client before it is cut.
  base::Duration Idle = std::chrono::seconds(90);
};

class TransferLimiter;

// TransferSlot is a transfer admitted; it is given back when it goes.
class TransferSlot {
 public:
  TransferSlot(TransferSlot&& o) noexcept;
  TransferSlot& operator=(TransferSlot&& o) noexcept;
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot();

  // Release gives the slot back now, for a route whose transfer ends before its work does.
  void Release();

 private:
  friend class TransferLimiter;
  TransferSlot(TransferLimiter* owner, int64_t account_id) : owner_(owner), account_id_(account_id) {}
  TransferLimiter* owner_;
  int64_t account_id_;
};

// BufferLease is bytes of the read-ahead budget; they are given back when it goes.
class BufferLease {
 public:
  BufferLease(BufferLease&& o) noexcept;
  BufferLease& operator=(BufferLease&& o) noexcept;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease();

 private:
  friend class TransferLimiter;
  BufferLease(TransferLimiter* owner, int64_t bytes) : owner_(owner), bytes_(bytes) {}
  TransferLimiter* owner_;
  int64_t bytes_;
};

// TransferLimiter is shared by every transfer route of the panel; it outlives the slots and leases
// it hands out.
class TransferLimiter {
 public:
  explicit TransferLimiter(TransferLimits limits = {}) : limits_(limits) {}
  TransferLimiter(const TransferLimiter&) = delete;
  TransferLimiter& operator=(const TransferLimiter&) = delete;

  // Admit takes a slot for a transfer of the account; none past the account's or the host's bound.
  std::optional<TransferSlot> Admit(int64_t account_id);
  // TryBuffer takes bytes of the read-ahead budget; none while they would pass it.
  std::optional<BufferLease> TryBuffer(int64_t bytes);

  const TransferLimits& Limits() const { return limits_; }
  size_t Active() const;
  size_t ActiveFor(int64_t account_id) const;
  int64_t BufferedBytes() const;

 private:
  friend class TransferSlot;
  friend class BufferLease;
  void Release(int64_t account_id);
  void Return(int64_t bytes);

  const TransferLimits limits_;
  mutable std::mutex mu_;  // guards active_, per_account_ and buffered_
  size_t active_ = 0;
  std::map<int64_t, size_t> per_account_;  // accounts with a transfer under way only
  int64_t buffered_ = 0;
};

// AdmitTransfer takes a slot of limiter for the account's transfer; past a bound, 429
// "too_many_transfers" with kTooManyTransfers.
base::Result<TransferSlot> AdmitTransfer(TransferLimiter& limiter, int64_t account_id);

}  // namespace vestrion::api
