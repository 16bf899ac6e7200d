#pragma once
// A cap on the bytes that work in progress holds at once (the bodies of the cloud's requests
// and of their answers): a piece of work takes a lease on its bytes before it keeps them and
// gives them back when it ends; a lease that would take the total past the cap is refused, and
// the caller answers "busy" instead of growing. When the bytes in use fall back to zero after a
// large burst, the memory that the allocator kept from it is handed back to the system, so an
// agent that runs for months returns to its idle size after every burst.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace vorta {

class ByteBudget {
  struct State;

 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    std::size_t Bytes() const { return bytes_; }
    // Gives the bytes back (once; later calls do nothing).
    void Release();

   private:
    friend class ByteBudget;
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  // trimAfter: a burst that held at least this many bytes hands its freed memory back to the
  // system once the last lease of it is released.
  explicit ByteBudget(std::size_t cap, std::size_t trimAfter = std::size_t{16} << 20);

  // A lease on bytes, or none when the bytes in use would pass the cap. The leases may outlive
  // this object.
  std::optional<Lease> TryTake(std::size_t bytes) const;

  std::size_t Cap() const;
  std::size_t InUse() const;

 private:
  std::shared_ptr<State> state_;
};

// Hands the memory that the allocator holds free back to the system (where it can).
void ReturnFreedMemory();

}  // namespace vorta
