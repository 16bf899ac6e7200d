#pragma once
// A reader-writer lock for std::shared_lock and std::unique_lock. On Windows the C++ library's
// std::shared_mutex sits on the threads library's rwlock, whose lazy set-up on first use races:
// a reader may go on without holding the lock. There the system's slim reader-writer lock is used.

#if defined(_WIN32)

namespace vorta {

class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* srw_ = nullptr;  // the system's lock: one pointer, zero when free
};

}  // namespace vorta

#else

#include <shared_mutex>

namespace vorta {
using SharedMutex = std::shared_mutex;
}  // namespace vorta

#endif
