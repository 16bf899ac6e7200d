/*
 * Draws one URL from a pool by weight, passing over those whose failure is still remembered. Pick
 * and Exhausted first drop expired failure records, then look entries up by URL, so a URL listed
 * twice shares one record. One mutex guards the records and is held while the injected rng and
 * clock run, so these must not call back into the selector.
 */
#include "tunnelpool/selector.h"

#include <cctype>
#include <cstdlib>
#include <random>
#include <string_view>

namespace vorta::tunnelpool {

namespace {

std::int64_t processWideIntN(std::int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<std::int64_t>(0, n - 1)(gen);
}

// Zero and negative weights count as 1, which keeps the sum positive for a non-empty candidate
// list.
std::int64_t weightOf(const TunnelPoolEntry& e) { return e.weight > 0 ? e.weight : 1; }

}  // namespace

std::string ServiceURLOverride() {
  const char* v = std::getenv(EnvServiceURL);
  std::string_view s = v ? v : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Selector::Selector(Clock::duration failTTL, RandIntN rng, NowFn now)
    : FailTTL(failTTL), rng_(std::move(rng)), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

std::string Selector::Pick(const Pool& pool) {
  // A pinned URL wins over the pool and the failure records, even right after it failed.
  if (std::string pinned = ServiceURLOverride(); !pinned.empty()) return pinned;

  std::lock_guard lk(mu_);
  pruneLocked();
  std::vector<const TunnelPoolEntry*> candidates;
  for (const auto& e : pool) {
    if (!e.url.empty() && failedAt_.find(e.url) == failedAt_.end()) candidates.push_back(&e);
  }
  if (candidates.empty()) {
    // Every usable URL is in its failure window: try them all rather than none.
    for (const auto& e : pool) {
      if (!e.url.empty()) candidates.push_back(&e);
    }
  }
  if (candidates.empty()) return "";
  return weightedChoiceLocked(candidates);
}

void Selector::MarkFailed(const std::string& url) {
  if (url.empty()) return;
  std::lock_guard lk(mu_);
  // A repeated failure restarts the window.
  failedAt_[url] = now_();
}

bool Selector::Exhausted(const Pool& pool) {
  std::lock_guard lk(mu_);
  pruneLocked();
  for (const auto& e : pool) {
    if (!e.url.empty() && failedAt_.find(e.url) == failedAt_.end()) return false;
  }
  return true;
}

void Selector::pruneLocked() {
  Clock::duration ttl = FailTTL > Clock::duration::zero() ? FailTTL : Clock::duration(DefaultFailTTL);
  Clock::time_point now = now_();
  for (auto it = failedAt_.begin(); it != failedAt_.end();) {
    // With a limit of 60 s, a record aged exactly 60 s is already gone.
    if (now - it->second >= ttl) it = failedAt_.erase(it);
    else ++it;
  }
}

std::string Selector::weightedChoiceLocked(const std::vector<const TunnelPoolEntry*>& candidates) {
  std::int64_t sum = 0;
  for (const auto* e : candidates) sum += weightOf(*e);
  // Weights 3, 0 and 2 count as 3, 1 and 2, sum 6: r of 0 to 2 takes the first entry, 3 the
  // second, 4 or 5 the third.
  std::int64_t r = rng_ ? rng_(sum) : processWideIntN(sum);
  std::int64_t running = 0;
  for (const auto* e : candidates) {
    running += weightOf(*e);
    if (r < running) return e->url;
  }
  // Reached only when an injected rng returns sum or more.
  return candidates.back()->url;
}

}  // namespace vorta::tunnelpool
