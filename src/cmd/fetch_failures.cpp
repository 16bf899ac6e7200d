/*
 * Keeps one record per failing document, holding its kind of failure, current pause and next due
 * time. Failed writes the record and Due reads it; Succeeded and KeepOnly drop it, after which the
 * key counts as new and due at once.
 */
#include "cmd/fetch_failures.h"

#include <algorithm>

namespace vorta::cmd {

bool FetchFailures::Due(const std::string& key, Clock::time_point now) const {
  auto it = docs_.find(key);
  if (it == docs_.end()) return true;
  if (it->second.kind == Kind::TooLarge) return false;  // the verdict holds while it is listed
  return now >= it->second.due;
}

bool FetchFailures::Failed(const std::string& key, Kind kind, Clock::time_point now, const Backoff& backoff) {
  // try_emplace leaves an existing record untouched, so the previous kind can still be compared
  // below.
  auto [it, fresh] = docs_.try_emplace(key, State{kind, backoff.first, now});
  State& s = it->second;
  const bool news = fresh || s.kind != kind;
  if (news) {
    s.kind = kind;
    s.pause = backoff.first;
  } else {
    // Comparing with half the maximum first keeps the doubling from overflowing. By default the
    // pauses run 30 s, 1, 2, 4, 8 and then 10 minutes.
    s.pause = s.pause > backoff.max / 2 ? backoff.max : std::min(s.pause * 2, backoff.max);
  }
  s.due = now + s.pause;
  return news;
}

bool FetchFailures::Succeeded(const std::string& key) { return docs_.erase(key) != 0; }

void FetchFailures::KeepOnly(const std::set<std::string>& listed) {
  std::erase_if(docs_, [&](const auto& d) { return !listed.contains(d.first); });
}

FetchFailures::Counts FetchFailures::Count() const {
  Counts c;
  for (const auto& [key, s] : docs_) {
    switch (s.kind) {
      case Kind::Fetch: ++c.fetch; break;
      case Kind::TooLarge: ++c.tooLarge; break;
      case Kind::Cache: ++c.cache; break;
    }
  }
  return c;
}

}  // namespace vorta::cmd
