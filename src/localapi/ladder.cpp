/*
 * Builds the per-code rows for each tier of the code check and lets the local module overrule an
 * online answer. The builders start each row as not sellable and raise it only on evidence from a
 * check, keeping one row per requested code in request order. Requested codes and check answers
 * are matched by chz::CodeKey rather than by the full text. The functions share no state, and
 * applySoldVeto works on the rows that mapOnline made.
 */
#include "localapi/ladder.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "chz/marking_code.h"

namespace vorta::localapi {

namespace {

constexpr int kSellable = 1;
constexpr int kNotSellable = 41;

codeResult baseResult(const std::string& code) {
  codeResult r;
  r.cis = code;
  r.status = kNotSellable;
  r.gtin = std::string(chz::GTINFromCode(code));
  return r;
}

// Later entries with the same key replace earlier ones.
template <class T, class KeyOf>
std::unordered_map<std::string_view, const T*> indexByKey(const std::vector<T>& items, KeyOf keyOf) {
  // The index holds views and pointers into items, so items must stay alive and unchanged while it
  // is used; keyOf returns a reference to avoid keys that view a temporary.
  std::unordered_map<std::string_view, const T*> index;
  for (const auto& item : items) index[chz::CodeKey(keyOf(item))] = &item;
  return index;
}

}  // namespace

std::vector<codeResult> mapOnline(const std::vector<std::string>& codes, const std::vector<chz::CodeCheckResult>& results,
                                  const std::string& reqID, const std::string& reqTimestamp) {
  const auto index = indexByKey(results, [](const chz::CodeCheckResult& r) -> const std::string& { return r.CIS; });
  // Stands in for a code the online answer left out, so that code still gets its row.
  static const chz::CodeCheckResult kMissing;
  std::vector<codeResult> out;
  out.reserve(codes.size());
  for (const auto& code : codes) {
    auto it = index.find(chz::CodeKey(code));
    const chz::CodeCheckResult& r = it == index.end() ? kMissing : *it->second;
    codeResult c = baseResult(code);
    c.sellable = r.Sellable;
    c.status = r.Sellable ? kSellable : kNotSellable;
    // The GTIN read from the code itself stays when the service gives none.
    if (!r.GTIN.empty()) c.gtin = r.GTIN;
    c.found = r.Found;
    c.valid = r.Valid;
    c.verified = r.Verified;
    c.realizable = r.Realizable;
    c.sold = r.Sold;
    c.isBlocked = r.IsBlocked;
    c.expireDate = r.ExpireDate;
    c.errorCode = r.ErrorCode;
    c.reqId = reqID;
    c.reqTimestamp = reqTimestamp;
    out.push_back(std::move(c));
  }
  return out;
}

// Works one way only: a sold code becomes not sellable, while an unsold or blocked entry changes
// nothing here.
void applySoldVeto(std::vector<codeResult>& answer, const std::vector<lmchz::OutCheckCode>& offline) {
  std::unordered_set<std::string_view> sold;
  for (const auto& c : offline) {
    if (c.Sold) sold.insert(chz::CodeKey(c.CIS));
  }
  if (sold.empty()) return;
  for (auto& r : answer) {
    if (sold.count(chz::CodeKey(r.cis)) == 0) continue;
    r.sellable = false;
    r.sold = true;
    r.status = kNotSellable;
  }
}

std::vector<codeResult> mapOfflineResult(const std::vector<std::string>& codes,
                                         const std::vector<lmchz::OutCheckCode>& offline) {
  const auto index = indexByKey(offline, [](const lmchz::OutCheckCode& c) -> const std::string& { return c.CIS; });
  std::vector<codeResult> out;
  out.reserve(codes.size());
  for (const auto& code : codes) {
    codeResult c = baseResult(code);
    if (auto it = index.find(chz::CodeKey(code)); it != index.end()) {
      const lmchz::OutCheckCode& m = *it->second;
      if (!m.GTIN.empty()) c.gtin = m.GTIN;
      c.reqId = m.ReqID;
      c.reqTimestamp = m.ReqTimestamp;
      c.inst = m.Inst;
      c.version = m.Version;
      // Sold is tested before blocked, so an entry with both flags is reported only as sold. An
      // entry with neither flag but an empty Version keeps status 41.
      if (m.Sold) {
        c.sold = true;
      } else if (m.IsBlocked) {
        c.isBlocked = true;
      } else if (!m.ReqID.empty() && !m.ReqTimestamp.empty() && !m.Inst.empty() && !m.Version.empty()) {
        // Only a complete answer of the module (request, time, instance, data version) vouches.
        c.sellable = true;
        c.status = kSellable;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<codeResult> degradeResponse(const std::vector<std::string>& codes) {
  std::vector<codeResult> out;
  out.reserve(codes.size());
  for (const auto& code : codes) out.push_back(baseResult(code));
  return out;
}

}  // namespace vorta::localapi
