/*
 * Holds the stock balance in memory under one mutex and rewrites its file after each change. New
 * loads the file before the store is handed out; from then on the read methods answer from memory,
 * while ApplyDeduction lowers the lots, records what was taken for later reconciliation and saves,
 * all under one lock. When saving fails after a change, the failure is logged and the change stays
 * in memory.
 */
#include "balance/store.h"

#include <algorithm>

#include "secrets/sealed_file.h"
#include "transport/logger.h"

namespace vorta::balance {

namespace {
constexpr std::string_view kPrefix = "balance";
}  // namespace

Store::Store(std::string path, std::string company, std::shared_ptr<const transport::Logger> logger,
             StoreOptions opts)
    : path_(std::move(path)), log_(std::move(logger)), opts_(std::move(opts)) {
  st_.Company = std::move(company);
}

Result<std::shared_ptr<Store>> Store::New(std::string path, std::string company,
                                          std::shared_ptr<const transport::Logger> logger, StoreOptions opts) {
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<Store> s(new Store(std::move(path), std::move(company), std::move(logger), std::move(opts)));
  // Only a file that cannot be read or unsealed stops the opening; unparsable content or another
  // company's balance leads to an empty store instead.
  if (auto loaded = s->load(); loaded.has_error()) return loaded.error();
  return s;
}

Result<void> Store::load() {
  if (path_.empty()) return {};
  auto content = secrets::ReadSealedFile(kPrefix, path_);
  if (content.has_error()) return content.error();
  if (!content->has_value()) return {};
  std::lock_guard lock(mu_);
  auto file = UnmarshalState(**content);
  if (file.has_error()) {
    if (log_) {
      log_->Warn("balance: повреждённый файл — переношу в карантин и начинаю заново", "path", path_, "err",
                 file.error());
    }
    if (auto moved = secrets::QuarantineFile(path_); moved.has_error() && log_) {
      log_->Warn("balance: не удалось перенести файл в карантин", "err", moved.error());
    }
    return {};
  }
  // Companies are compared only when both sides name one; a missing name on either side counts as
  // a match.
  if (!file->Company.empty() && !st_.Company.empty() && file->Company != st_.Company) {
    if (log_) {
      log_->Warn("balance: смена организации — сбрасываю остатки предыдущего тенанта", "old", file->Company, "new",
                 st_.Company);
    }
    // At this point st_ holds nothing but the new company, so this write replaces the previous
    // company's lots on disk at once instead of at the next change.
    if (auto written = persistLocked(); written.has_error() && log_) {
      log_->Warn("balance: не удалось переписать файл под новой организацией", "err", written.error());
    }
    return {};
  }
  // Adopt the file; its company when it names one (a store opened without a company takes it).
  if (file->Company.empty()) file->Company = std::move(st_.Company);
  st_ = std::move(*file);
  // A sequence number is handed out once: never again one that a lot already holds, even when
  // the file's counter was set back by hand.
  for (const auto& [gtin, lot] : st_.Lots) st_.Seq = std::max(st_.Seq, lot.Seq);
  return {};
}

State Store::Current() const {
  std::lock_guard lock(mu_);
  return st_;
}

// The caller holds mu_, which guards text_ as well as st_. The text buffer is moved into
// MarshalState and back so that its capacity is reused. Without a path the balance lives in memory
// only, and this succeeds.
Result<void> Store::persistLocked() const {
  if (path_.empty()) return {};
  text_ = MarshalState(st_, std::move(text_));
  return secrets::WriteSealedFile(kPrefix, path_, text_, {.sync = opts_.sync});
}

// ---- the cash desks' operations -----------------------------------------------------------

Attribution Store::AttributeFIFO(const std::vector<std::string>& gtins, int64_t qty) const {
  Attribution out;
  // A request for no units gets an empty proposal with a shortfall of 0.
  if (qty < 1) return out;
  struct Cand {
    const std::string* gtin;
    int64_t qty;
    int64_t seq;
  };
  std::vector<Cand> cands;
  {
    std::lock_guard lock(mu_);
    for (const auto& g : gtins) {
      auto it = st_.Lots.find(g);
      if (it == st_.Lots.end() || it->second.Qty <= 0) continue;
      // A product that lists a GTIN twice still has only one lot of it.
      if (std::any_of(cands.begin(), cands.end(), [&](const Cand& c) { return *c.gtin == g; })) continue;
      // The pointer goes to the caller's string, not into the map, so it stays valid once the lock
      // is released.
      cands.push_back({&g, it->second.Qty, it->second.Seq});
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    // Equal ages fall back to the GTIN, so the order does not depend on how the caller listed
    // them.
    return a.seq != b.seq ? a.seq < b.seq : *a.gtin < *b.gtin;
  });
  int64_t remaining = qty;
  for (const auto& c : cands) {
    if (remaining <= 0) break;
    // With lots of 3 and 5, oldest first, a request for 10 takes 3, then 5, and leaves a shortfall
    // of 2.
    const int64_t take = std::min(remaining, c.qty);
    out.Allocations.push_back({*c.gtin, take});
    remaining -= take;
  }
  out.Shortfall = remaining;
  return out;
}

std::map<std::string, int64_t> Store::Quantities(const std::vector<std::string>& gtins) const {
  std::map<std::string, int64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& g : gtins) {
    auto it = st_.Lots.find(g);
    out[g] = it == st_.Lots.end() ? 0 : it->second.Qty;
  }
  return out;
}

bool Store::ApplyDeduction(std::string_view key, const std::vector<Allocation>& allocations) {
  std::lock_guard lock(mu_);
  if (!key.empty() && st_.DedupKeys.Contains(key)) {
    if (log_) log_->Info("balance: повторное уведомление о списании проигнорировано", "key", key);
    return false;
  }
  for (const auto& a : allocations) {
    // A negative quantity would raise the stock in decrementLocked, so it is skipped here.
    if (a.GTIN.empty() || a.Qty <= 0) continue;
    decrementLocked(a.GTIN, a.Qty);
  }
  // Remembered before saving, so that the file gets the key together with its write-off and a
  // repeat after a restart is still recognised.
  if (!key.empty()) st_.DedupKeys.Add(std::string(key));
  if (auto written = persistLocked(); written.has_error() && log_) {
    log_->Warn("balance: не удалось сохранить баланс", "err", written.error());
  }
  return true;
}

// Takes no more than the lot has: 5 requested with 3 available leaves 0 and records 3. Only the
// units taken are recorded, since Reconcile subtracts the records from the cloud's figure. An
// unknown GTIN gets neither a lot nor a record, just the warning.
void Store::decrementLocked(const std::string& gtin, int64_t n) {
  auto it = st_.Lots.find(gtin);
  const int64_t available = it == st_.Lots.end() ? 0 : it->second.Qty;
  const int64_t taken = std::min(available, n);
  if (it != st_.Lots.end()) it->second.Qty -= taken;
  if (taken > 0) st_.Deductions[gtin].push_back({taken, opts_.now()});
  if (available < n && log_) {
    log_->Warn("balance: исчерпан остаток GTIN при списании", "gtin", gtin, "requested", n, "available", available);
  }
}

}  // namespace vorta::balance
