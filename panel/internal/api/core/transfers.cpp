/*
 * Counts running transfers and read-ahead bytes under one mutex, and hands out each share as a
 * move-only object that gives it back on destruction. Admit and TryBuffer raise the counters and
 * return a slot or lease pointing at the limiter; Release and Return lower them again. A null
 * owner marks an object that holds nothing, so one moved from gives nothing back.
 */
#include "panel/internal/api/core/transfers.h"

#include <utility>

#include "panel/internal/http/handler/handler.h"

namespace vestrion::api {

TransferSlot::TransferSlot(TransferSlot&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), account_id_(o.account_id_) {}

TransferSlot& TransferSlot::operator=(TransferSlot&& o) noexcept {
  if (this == &o) return *this;
  // The slot held so far goes back first; overwriting owner_ without this would leave it counted
  // for good.
  Release();
  owner_ = std::exchange(o.owner_, nullptr);
  account_id_ = o.account_id_;
  return *this;
}

TransferSlot::~TransferSlot() {
  Release();
}

void TransferSlot::Release() {
  // owner_ is cleared before the call, so the destructor after an explicit Release does nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Release(account_id_);
}

BufferLease::BufferLease(BufferLease&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_) {}

BufferLease& BufferLease::operator=(BufferLease&& o) noexcept {
  if (this == &o) return *this;
  if (owner_ != nullptr) owner_->Return(bytes_);
  owner_ = std::exchange(o.owner_, nullptr);
  bytes_ = o.bytes_;
  return *this;
}

BufferLease::~BufferLease() {
  if (owner_ != nullptr) owner_->Return(bytes_);
}

std::optional<TransferSlot> TransferLimiter::Admit(int64_t account_id) {
  const std::scoped_lock lock(mu_);
  const auto it = per_account_.find(account_id);
  const size_t mine = it == per_account_.end() ? 0 : it->second;
  // Both bounds are tested before either counter moves, so a refusal changes nothing.
  if (active_ >= limits_.Total || mine >= limits_.PerAccount) return std::nullopt;
  ++active_;
  ++per_account_[account_id];
  return TransferSlot(this, account_id);
}

void TransferLimiter::Release(int64_t account_id) {
  const std::scoped_lock lock(mu_);
  --active_;
  const auto it = per_account_.find(account_id);
  // Admit made this entry, so it exists for as long as a slot of the account is out.
  if (--it->second == 0) per_account_.erase(it);
}

std::optional<BufferLease> TransferLimiter::TryBuffer(int64_t bytes) {
  const std::scoped_lock lock(mu_);
  if (bytes <= 0 || buffered_ + bytes > limits_.BufferBytes) return std::nullopt;
  buffered_ += bytes;
  return BufferLease(this, bytes);
}

void TransferLimiter::Return(int64_t bytes) {
  const std::scoped_lock lock(mu_);
  buffered_ -= bytes;
}

size_t TransferLimiter::Active() const {
  const std::scoped_lock lock(mu_);
  return active_;
}

size_t TransferLimiter::ActiveFor(int64_t account_id) const {
  const std::scoped_lock lock(mu_);
  const auto it = per_account_.find(account_id);
  return it == per_account_.end() ? 0 : it->second;
}

int64_t TransferLimiter::BufferedBytes() const {
  const std::scoped_lock lock(mu_);
  return buffered_;
}

base::Result<TransferSlot> AdmitTransfer(TransferLimiter& limiter, int64_t account_id) {
  auto slot = limiter.Admit(account_id);
  if (!slot) return handler::APIError(429, "too_many_transfers", std::string(kTooManyTransfers));
  return std::move(*slot);
}

}  // namespace vestrion::api
