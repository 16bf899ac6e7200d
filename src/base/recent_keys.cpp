/*
 * Keeps the key queue and the per-key counts in step, so a repeated key stays known until its last
 * copy is dropped.
 */
#include "base/recent_keys.h"

namespace vorta {

void RecentKeys::Add(std::string key) {
  ++count_[key];
  keys_.push_back(std::move(key));
  while (keys_.size() > limit_) {
    auto it = count_.find(keys_.front());
    if (--it->second == 0) count_.erase(it);
    keys_.pop_front();
  }
}

void RecentKeys::Assign(std::vector<std::string> keys) {
  keys_.clear();
  count_.clear();
  for (auto& k : keys) Add(std::move(k));
}

}  // namespace vorta
