// Reconciliation of the local balance with a cloud stock snapshot. The cloud's figure lags
// behind the cash desks: a write-off made here may or may not be in it yet. The local records of
// recent write-offs decide how much of the cloud's figure is already spent.

#include <algorithm>
#include <limits>
#include <set>

#include "balance/store.h"
#include "transport/logger.h"

namespace vorta::balance {

namespace {

using namespace std::chrono_literals;

// A record newer than this keeps a first sighting without a snapshot time from overwriting the
// local quantity with the cloud's (possibly older) figure.
constexpr auto kRecentWriteOff = 30min;
// On a first sighting, write-offs this much older than the snapshot are taken as contained in it.
constexpr auto kSnapshotSlack = 120s;

// Quantities come from the cloud and the cash desks as 64-bit integers; sums and differences
// saturate instead of wrapping round.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

int64_t sum(const std::vector<DeductionRec>& recs) {
  int64_t total = 0;
  for (const auto& r : recs) total = satAdd(total, r.Qty);
  return total;
}

// Keeps the records applied after the cut.
void keepNewerThan(std::vector<DeductionRec>& recs, SysTime cut) {
  std::erase_if(recs, [&](const DeductionRec& r) { return !(r.At > cut); });
}

// The cloud has absorbed d units of sales since its last figure: those are the oldest records.
void retireOldest(std::vector<DeductionRec>& recs, int64_t d) {
  std::stable_sort(recs.begin(), recs.end(), [](const DeductionRec& a, const DeductionRec& b) { return a.At < b.At; });
  size_t drop = 0;
  while (d > 0 && drop < recs.size()) {
    if (recs[drop].Qty > d) {
      recs[drop].Qty -= d;
      d = 0;
    } else {
      d -= recs[drop].Qty;
      ++drop;
    }
  }
  recs.erase(recs.begin(), recs.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace

void Store::Reconcile(const std::vector<Allocation>& rows, std::optional<SysTime> refreshedAt) {
  std::lock_guard lock(mu_);
  const SysTime now = opts_.now();
  std::set<std::string_view> seen;
  for (const auto& row : rows) {
    reconcileRowLocked(row, refreshedAt, now);
    seen.insert(row.GTIN);
  }
  // A GTIN that the snapshot no longer lists is sold out; its lot stays, so that it keeps its
  // FIFO age when it comes back.
  for (auto& [gtin, lot] : st_.Lots) {
    if (seen.count(gtin)) continue;
    lot.Qty = 0;
    lot.Cloud = 0;
    lot.CloudSeen = true;
    st_.Deductions.erase(gtin);
  }
  st_.Seeded = true;
  if (auto written = persistLocked(); written.has_error() && log_) {
    log_->Warn("balance: не удалось сохранить баланс после сверки", "err", written.error());
  }
}

void Store::reconcileRowLocked(const Allocation& row, std::optional<SysTime> refreshedAt, SysTime now) {
  const int64_t q = row.Qty;
  auto [it, created] = st_.Lots.try_emplace(row.GTIN);
  Lot& lot = it->second;
  if (created) lot.Seq = ++st_.Seq;

  std::vector<DeductionRec> recs;
  if (auto d = st_.Deductions.find(row.GTIN); d != st_.Deductions.end()) recs = std::move(d->second);
  keepNewerThan(recs, now - kDeductionWindow);

  if (lot.CloudSeen) {
    if (const int64_t d = satSub(lot.Cloud, q); d > 0) retireOldest(recs, d);
    lot.Qty = std::max<int64_t>(0, satSub(q, sum(recs)));
  } else if (refreshedAt) {
    keepNewerThan(recs, *refreshedAt - kSnapshotSlack);
    lot.Qty = std::max<int64_t>(0, satSub(q, sum(recs)));
  } else {
    const bool recent = std::any_of(recs.begin(), recs.end(),
                                    [&](const DeductionRec& r) { return r.At > now - kRecentWriteOff; });
    // A negative cloud figure means none in stock.
    if (!recent || created || q < lot.Qty) lot.Qty = std::max<int64_t>(0, q);
  }

  if (recs.empty()) {
    st_.Deductions.erase(row.GTIN);
  } else {
    st_.Deductions[row.GTIN] = std::move(recs);
  }
  lot.Cloud = q;
  lot.CloudSeen = true;
}

}  // namespace vorta::balance
