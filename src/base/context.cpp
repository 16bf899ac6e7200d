/*
 * Builds a tree of cancellable contexts with optional deadlines. Cancelling one stores its reason,
 * then runs its callbacks, which wake its waiters and cancel its children with the same reason.
 * Deadlines are entries in one process-wide timer thread that cancels through the same path. Links
 * between contexts, timer entries and cancel functions hold weak pointers, so none of them keeps a
 * context alive.
 */
#include "base/context.h"

#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "base/cancel_callbacks.h"

namespace vorta {

// Shares ownership of the callback list, so the registration can still be reset after its context
// is gone. fn may run inside this constructor if the stop was already requested.
CancelRegistration::CancelRegistration(std::shared_ptr<CancelCallbacks> callbacks, std::function<void()> fn)
    : callbacks_(std::move(callbacks)) {
  id_ = callbacks_->Add(std::move(fn));
  if (id_ == 0) callbacks_.reset();  // it has run already
}

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : callbacks_(std::move(o.callbacks_)), id_(std::exchange(o.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    callbacks_ = std::move(o.callbacks_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

// May block until a callback running on another thread returns, so do not call it while holding a
// lock which that callback needs.
void CancelRegistration::Reset() {
  if (!callbacks_) return;
  callbacks_->Remove(id_);
  callbacks_.reset();
  id_ = 0;
}

namespace {

// One thread serves every deadline of the process: entries are kept in time order and fire
// cancel on the context they belong to, if it still exists.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process; never joined
    return *t;
  }

  // Returns a handle whose destruction removes the entry if it has not fired yet.
  std::shared_ptr<void> Add(Clock::time_point at, std::function<void()> fire) {
    std::lock_guard lk(mu_);
    // The id keeps entries with equal times apart; without it the second would be lost in the map.
    Key key{at, next_id_++};
    entries_.emplace(key, std::move(fire));
    // Wakes the loop, which may be sleeping towards a later deadline than this one.
    cv_.notify_all();
    // A shared_ptr runs its deleter even for a null pointer, so the handle works purely as a scope
    // guard. Erasing an entry that has already fired does nothing, and a fire in progress is not
    // waited for.
    return std::shared_ptr<void>(nullptr, [this, key](void*) {
      std::lock_guard lk2(mu_);
      entries_.erase(key);
    });
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be erased while the lock is released during the wait.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        // The loop starts over after each wake-up, because an earlier entry may have been added or
        // this one removed.
        cv_.wait_until(lk, at);
        continue;
      }
      auto fire = std::move(first->second);
      entries_.erase(first);
      // fire must run unlocked: cancelling can run callbacks that add or remove timer entries, and
      // those take this same mutex.
      lk.unlock();
      fire();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t next_id_ = 0;
};

}  // namespace

Ctx Context::Background() {
  static Ctx bg = std::make_shared<Context>(Private{});
  return bg;
}

Context::Context(Private) : callbacks_(std::make_shared<CancelCallbacks>()) {}

Context::~Context() = default;

bool Context::Done() const { return callbacks_->StopRequested(); }

// The reason is stored before the stop is requested, so callbacks can already read it through Err.
// The lock is dropped first because the callback that wakes waiters takes mu_ again.
void Context::cancel(const Error& reason) {
  {
    std::lock_guard lk(mu_);
    if (callbacks_->StopRequested()) return;
    reason_ = reason;
  }
  callbacks_->RequestStop();
}

// Adds without overflow: a huge d gives the latest representable time instead of wrapping into the
// past, and zero or negative gives now.
Clock::time_point TimeAfter(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// True when the context ended, false when the timeout passed first.
bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const Clock::time_point until = TimeAfter(std::chrono::duration_cast<Clock::duration>(timeout));
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, until, [this] { return Done(); });
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return Done(); });
}

Error Context::Err() const {
  std::lock_guard lk(mu_);
  return reason_;
}

// Negative once the deadline has passed; none when there is no deadline.
std::optional<Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  return CancelRegistration(callbacks_, std::move(fn));
}

std::pair<Ctx, CancelFn> WithCancel(const Ctx& parent) {
  auto child = std::make_shared<Context>(Context::Private{});
  std::weak_ptr<Context> weak = child;
  // Registered first, so it runs last, after the other callbacks. Taking mu_ before notifying
  // closes the gap in which a waiter has seen Done() false but is not yet asleep and would miss
  // the wake-up.
  child->notify_link_ = CancelRegistration(child->callbacks_, [weak] {
    if (auto c = weak.lock()) {
      std::lock_guard lk(c->mu_);
      c->cv_.notify_all();
    }
  });
  if (parent) {
    child->deadline_ = parent->deadline_;
    std::weak_ptr<Context> wparent = parent;
    // If the parent has already ended, this runs at once and the child is returned cancelled.
    // ErrCanceled stands in when the parent object no longer exists to give its reason.
    child->parent_link_ = parent->OnCancel([weak, wparent] {
      auto c = weak.lock();
      auto p = wparent.lock();
      if (c) c->cancel(p ? p->Err() : ErrCanceled);
    });
  }
  CancelFn cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(ErrCanceled);
  };
  return {child, cancel};
}

std::pair<Ctx, CancelFn> WithDeadline(const Ctx& parent, Clock::time_point at) {
  auto [child, cancel] = WithCancel(parent);
  // The earlier deadline wins. With a parent due in 10 s and a request for 30 s, the child keeps
  // 10 s and needs no timer of its own, as the parent's end reaches it through the link.
  if (child->deadline_ && *child->deadline_ <= at) return {child, cancel};
  child->deadline_ = at;
  if (at <= Clock::now()) {
    child->cancel(ErrDeadlineExceeded);
    // A false report: the analyzer loses the std::function's storage through the structured
    // binding (unit_base runs this path under LeakSanitizer).
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    return {child, cancel};
  }
  std::weak_ptr<Context> weak = child;
  // The context holds the handle, so destroying the context also takes its entry out of the timer.
  child->timer_ = DeadlineTimer::Get().Add(at, [weak] {
    if (auto c = weak.lock()) c->cancel(ErrDeadlineExceeded);
  });
  return {child, cancel};
}

std::pair<Ctx, CancelFn> WithTimeout(const Ctx& parent, Clock::duration d) {
  return WithDeadline(parent, TimeAfter(d));
}

// True after the full pause, false if the context ended first, or had ended already.
bool SleepFor(const Ctx& ctx, Clock::duration d) {
  return !ctx->WaitFor(d);
}

}  // namespace vorta
