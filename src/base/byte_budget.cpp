/*
 * Counts bytes on loan against a cap, in a state that the budget and its leases share by
 * shared_ptr, so a lease can still return its bytes after the budget is gone. Taking and releasing
 * change the counters under one mutex.
 */
#include "base/byte_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorta {

struct ByteBudget::State {
  std::size_t cap = 0;
  std::size_t trimAfter = 0;
  std::mutex mu;
  std::size_t inUse = 0;
  std::size_t peak = 0;  // highest inUse since the bytes in use were last zero
};

ByteBudget::ByteBudget(std::size_t cap, std::size_t trimAfter) : state_(std::make_shared<State>()) {
  state_->cap = cap;
  state_->trimAfter = trimAfter;
}

std::optional<ByteBudget::Lease> ByteBudget::TryTake(std::size_t bytes) const {
  {
    std::lock_guard lk(state_->mu);
    // Subtracting avoids overflow in inUse + bytes. With cap 100 and 70 in use, 30 fits (70 > 70
    // is false) and 40 is refused (70 > 60).
    if (bytes > state_->cap || state_->inUse > state_->cap - bytes) return std::nullopt;
    state_->inUse += bytes;
    if (state_->inUse > state_->peak) state_->peak = state_->inUse;
  }
  Lease lease;
  lease.state_ = state_;
  lease.bytes_ = bytes;
  return lease;
}

// Needs no lock: cap is set only in the constructor.
std::size_t ByteBudget::Cap() const { return state_->cap; }

std::size_t ByteBudget::InUse() const {
  std::lock_guard lk(state_->mu);
  return state_->inUse;
}

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Lease::Release() {
  if (!state_) return;
  bool trim = false;
  {
    std::lock_guard lk(state_->mu);
    state_->inUse -= bytes_;
    if (state_->inUse == 0) {
      // The second test stops a zero trimAfter from trimming after leases of zero bytes.
      trim = state_->peak >= state_->trimAfter && state_->peak > 0;
      state_->peak = 0;
    }
  }
  state_.reset();
  bytes_ = 0;
  // Done after the lock is released, so a slow trim does not block other takers.
  if (trim) ReturnFreedMemory();
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vorta
