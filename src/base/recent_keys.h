#pragma once
// The last N distinct keys seen, oldest first, with constant-time membership: the memory of a
// store that must apply each notification once (deductions, pour batches) while the cash desks
// may send one again after a time-out.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorta {

class RecentKeys {
 public:
  explicit RecentKeys(size_t limit) : limit_(limit) {}

  bool Contains(std::string_view key) const { return count_.find(key) != count_.end(); }

  // Appends key; when more than the limit are then held, the oldest are dropped.
  void Add(std::string key);

  // Replaces the whole list (as read from a file), keeping its newest keys within the limit.
  void Assign(std::vector<std::string> keys);

  // Oldest first.
  const std::deque<std::string>& Keys() const { return keys_; }

 private:
  size_t limit_;
  std::deque<std::string> keys_;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // How often each key occurs in keys_ (a file written by hand may repeat one).
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> count_;
};

}  // namespace vorta
