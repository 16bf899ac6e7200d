/*
 * Holds the registry in memory under one mutex and rewrites the whole sealed file after a stored
 * Upsert or a pour batch that changed something. A pour passes through resolveLocked, which finds
 * the keg, and addPourLocked, which adds the litres and takes the answer from FiguresOf. Upsert
 * and a first pour by code both create records through upsertLocked. Methods ending in Locked rely
 * on the caller holding mu_.
 */
#include "kegs/store.h"

#include <algorithm>

#include "secrets/sealed_file.h"
#include "transport/logger.h"

namespace vorta::kegs {

namespace {
constexpr std::string_view kPrefix = "kegs";
}  // namespace

PourResult FiguresOf(const Keg& k) {
  PourResult r;
  // Without this exit a keg of unknown volume would warn at once, since 0 * 10 >= 0 * 9.
  if (k.VolumeL.Micro() <= 0) return r;
  // poured >= 0.9 * volume, in whole microlitres (both at most 1e15, so the products fit).
  r.Warn = k.PouredL.Micro() * 10 >= k.VolumeL.Micro() * 9;
  // Strictly more: a 50 l keg warns from 45 l, and at exactly 50 l has 0 remaining but is not
  // exceeded.
  r.Exceeded = k.PouredL > k.VolumeL;
  r.RemainingL = std::max(Litres(), k.VolumeL - k.PouredL);
  return r;
}

Store::Store(std::string path, std::shared_ptr<const transport::Logger> logger, StoreOptions opts)
    : path_(std::move(path)), log_(std::move(logger)), opts_(std::move(opts)) {}

Result<std::shared_ptr<Store>> Store::New(std::string path, std::shared_ptr<const transport::Logger> logger,
                                          StoreOptions opts) {
  // Set before construction because opts_ is const, and upsertLocked calls the clock without a
  // test.
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<Store> s(new Store(std::move(path), std::move(logger), std::move(opts)));
  if (auto loaded = s->load(); loaded.has_error()) return loaded.error();
  return s;
}

Result<void> Store::load() {
  if (path_.empty()) return {};
  auto content = secrets::ReadSealedFile(kPrefix, path_);
  if (content.has_error()) return content.error();
  if (!content->has_value()) return {};
  auto reg = UnmarshalRegistry(**content);
  if (reg.has_error()) {
    if (log_) {
      log_->Warn("kegs: повреждённый файл — переношу в карантин и начинаю заново", "path", path_, "err", reg.error());
    }
    // Moved aside because the next save writes to this same path and would replace it.
    if (auto moved = secrets::QuarantineFile(path_); moved.has_error() && log_) {
      log_->Warn("kegs: не удалось перенести файл в карантин", "err", moved.error());
    }
    return {};
  }
  std::lock_guard lock(mu_);
  reg_ = std::move(*reg);
  return {};
}

void Store::persistWarnLocked() const {
  if (path_.empty()) return;
  // text_ is emptied and refilled here, so it too may be touched only under mu_.
  text_ = MarshalRegistry(reg_, std::move(text_));
  auto written = secrets::WriteSealedFile(kPrefix, path_, text_, {.sync = opts_.sync});
  if (written.has_error() && log_) log_->Warn("kegs: не удалось сохранить реестр кег", "err", written.error());
}

Record& Store::upsertLocked(const Merge& m) {
  bool created = false;
  // The time counts only for a new record; a known keg keeps its tappedAt and its place in the
  // table.
  Record& rec = reg_.Kegs.FindOrAdd(m.CIS, opts_.now(), created);
  Keg& k = rec.keg;
  if (created) k.CIS = std::string(m.CIS);
  // Here and below, an empty string or a volume of zero means "not given", so a partial merge
  // cannot erase what is stored.
  if (!m.GTIN.empty()) k.GTIN = std::string(m.GTIN);
  if (!m.TapID.empty()) k.TapID = std::string(m.TapID);
  if (!m.PermissiveReqID.empty()) k.PermissiveReqID = std::string(m.PermissiveReqID);
  if (!m.PermissiveReqTimestamp.empty()) k.PermissiveReqTimestamp = std::string(m.PermissiveReqTimestamp);
  if (m.VolumeL.Micro() > 0) k.VolumeL = m.VolumeL;
  if (m.PouredL > k.PouredL) k.PouredL = m.PouredL;  // the poured figure never goes down
  if (!m.Status.empty()) k.Status = std::string(m.Status);
  if (k.Status.empty()) k.Status = std::string(kOnTap);
  return rec;
}

Keg Store::Upsert(const Keg& keg) {
  if (keg.CIS.empty()) return keg;
  std::lock_guard lock(mu_);
  // The values follow the field order of Merge; swapped strings would still compile.
  const Record& rec = upsertLocked({keg.CIS, keg.GTIN, keg.TapID, keg.VolumeL, keg.PouredL, keg.Status,
                                    keg.PermissiveReqID, keg.PermissiveReqTimestamp});
  // Copied under the lock, as rec refers into a table other threads may change afterwards.
  Keg stored = rec.keg;
  persistWarnLocked();
  return stored;
}

Record* Store::resolveLocked(std::string_view cis, std::string_view tap) {
  // A given code is final: if unknown, the tap is not tried, so the litres cannot land on another
  // keg.
  if (!cis.empty()) return reg_.Kegs.Find(cis);
  if (tap.empty()) return nullptr;
  // The keg connected last to that tap that is still on it: the table is in connection order.
  for (auto it = reg_.Kegs.end(); it != reg_.Kegs.begin();) {
    --it;
    if (it->keg.TapID == tap && it->keg.Status != kDetached) return &*it;
  }
  return nullptr;
}

PourResult Store::addPourLocked(const PourInput& in, bool& changed) {
  Record* rec = resolveLocked(in.CIS, in.TapID);
  if (!rec) {
    if (in.CIS.empty()) {
      if (log_) log_->Warn("kegs: налив по неизвестному крану — не атрибуцирован", "tap_id", in.TapID);
      return {};
    }
    // The new record has no volume yet, so its figures stay zero until a merge brings one.
    rec = &upsertLocked({.CIS = in.CIS, .TapID = in.TapID, .Status = kOnTap});
    changed = true;
  }
  // Zero or negative litres add nothing, but the keg's figures are still returned.
  if (in.Liters.Micro() > 0) {
    rec->keg.PouredL = rec->keg.PouredL + in.Liters;
    changed = true;
  }
  return FiguresOf(rec->keg);
}

std::vector<PourResult> Store::ApplyPourBatch(std::string_view key, const std::vector<PourInput>& inputs) {
  std::vector<PourResult> out;
  out.reserve(inputs.size());
  // Held from the key test to the save, so two simultaneous copies of a notification cannot both
  // be applied.
  std::lock_guard lock(mu_);
  if (!key.empty() && reg_.PourDedupKeys.Contains(key)) {
    if (log_) log_->Info("kegs: повторное уведомление о наливе проигнорировано", "key", key);
    // A repeat is answered with the kegs' present figures and creates no records.
    for (const auto& in : inputs) {
      const Record* rec = resolveLocked(in.CIS, in.TapID);
      out.push_back(rec ? FiguresOf(rec->keg) : PourResult{});
    }
    return out;
  }
  bool changed = false;
  // Results build up within a batch: 20 l and then 26 l from a fresh 50 l keg give 30 l remaining,
  // then 4 l with Warn set.
  for (const auto& in : inputs) out.push_back(addPourLocked(in, changed));
  if (!key.empty()) {
    // The key is saved even when no record changed, and in the same text as the litres it covers.
    reg_.PourDedupKeys.Add(std::string(key));
    persistWarnLocked();
  } else if (changed) {
    persistWarnLocked();
  }
  return out;
}

std::vector<Keg> Store::Snapshot() const {
  std::lock_guard lock(mu_);
  // The table is kept in connection order: one forward walk, no sort.
  std::vector<Keg> out;
  out.reserve(reg_.Kegs.size());
  for (const auto& rec : reg_.Kegs) out.push_back(rec.keg);
  return out;
}

}  // namespace vorta::kegs
