/*
 * Turns the cloud's catalogue JSON into a flat snapshot with one settled mode and block flag per
 * product. DecodeCloudCatalog only reads the body into plain records; resolveCatalog then combines
 * group policy, product overrides and deadline. Bad input during decoding is signalled by
 * exceptions thrown inside the read callbacks, which detail::decodeObject turns into one Error, so
 * a single value of the wrong type refuses the whole answer. Resolution reports no errors: a
 * product of an unknown group gets defaults, and an unreadable deadline counts as not yet reached.
 */
#include "chzcloud/catalog.h"

#include <chrono>
#include <map>

#include "chzcloud/json_util.h"

namespace vorta::chzcloud {

using detail::field;
using detail::json;

namespace {

constexpr std::string_view kSkip = "SKIP";
constexpr std::string_view kScan = "SCAN";

// A missing or null list leaves out as it is, while a value that is not an array makes get_ref
// throw json::type_error. A null item passes requireObject and adds a record with default values.
template <class T, class Fn>
void readList(const json& j, const char* key, std::vector<T>& out, Fn&& readOne) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  for (const auto& item : it->get_ref<const json::array_t&>()) {
    detail::requireObject(item, key);
    T one{};
    readOne(item, one);
    out.push_back(std::move(one));
  }
}

// A calendar date "YYYY-MM-DD" as midnight UTC, in whole days (a day count holds any year, a
// time point in nanoseconds only about 1678 to 2261).
std::optional<std::chrono::sys_days> parseDate(std::string_view s) {
  // The length test has to come first: it is what keeps the fixed positions read below, up to
  // index 9, inside the string.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone do not make a date: "2025-02-30" gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The deadline has come when it reads as an RFC 3339 time or a date that is not after now.
bool deadlinePassed(const std::string& deadline, SysTime now) {
  if (auto t = ParseRFC3339(deadline); t.has_value()) return now >= *t;
  // A bare date takes effect at the start of that UTC day: "2025-03-01" has not passed at 23:59:59
  // UTC on 28 February and has at 00:00:00 on 1 March.
  if (auto d = parseDate(deadline)) return std::chrono::floor<std::chrono::days>(now) >= *d;
  return false;
}

}  // namespace

Result<CloudCatalog> DecodeCloudCatalog(std::string_view body) {
  return detail::decodeObject<CloudCatalog>(body, [](const json& j, CloudCatalog& out) {
    field(j, "version", out.version);
    readList(j, "products", out.products, [](const json& p, CloudCatalogProduct& one) {
      field(p, "productGuid", one.productGuid);
      field(p, "gtins", one.gtins);
      field(p, "productGroup", one.productGroup);
      field(p, "modeOverride", one.modeOverride);
      field(p, "blockOverride", one.blockOverride);
      field(p, "productKind", one.productKind);
      field(p, "containerVolumeMl", one.containerVolumeMl);
    });
    readList(j, "groupPolicy", out.groupPolicy, [](const json& g, GroupPolicy& one) {
      field(g, "productGroup", one.productGroup);
      field(g, "mode", one.mode);
      field(g, "block", one.block);
      field(g, "serializationDeadline", one.serializationDeadline);
    });
    readList(j, "draft", out.draft, [](const json& d, DraftDish& one) {
      field(d, "dishGuid", one.dishGuid);
      field(d, "portionMl", one.portionMl);
      field(d, "tapId", one.tapId);
      field(d, "tapName", one.tapName);
      field(d, "kegCis", one.kegCis);
      field(d, "kegGtin", one.kegGtin);
      field(d, "kegVolumeL", one.kegVolumeL);
      field(d, "pouredL", one.pouredL);
      field(d, "permissiveReqId", one.permissiveReqId);
      field(d, "permissiveReqTimestamp", one.permissiveReqTimestamp);
    });
  });
}

CatalogSnapshot resolveCatalog(const CloudCatalog& cloud, SysTime now) {
  std::map<std::string, const GroupPolicy*> policies;
  // The map points into cloud.groupPolicy instead of copying, so it must not outlive cloud.
  for (const auto& g : cloud.groupPolicy) policies[g.productGroup] = &g;  // a later entry wins

  // Stands in for a group without a policy: empty mode, which becomes "SKIP" below, no block and
  // no deadline.
  static const GroupPolicy kNoPolicy;
  CatalogSnapshot snap;
  snap.version = cloud.version;
  snap.fetchedAt = FormatRFC3339(now);
  snap.draft = cloud.draft;
  snap.products.reserve(cloud.products.size());
  for (const auto& p : cloud.products) {
    auto it = policies.find(p.productGroup);
    const GroupPolicy& policy = it == policies.end() ? kNoPolicy : *it->second;
    std::string mode = policy.mode.empty() ? std::string(kSkip) : policy.mode;
    // An empty override counts as none, so it cannot blank out the group's mode.
    if (p.modeOverride && !p.modeOverride->empty()) mode = *p.modeOverride;
    // The deadline turns a "SKIP" into "SCAN", an overridden one too.
    if (mode == kSkip && !policy.serializationDeadline.empty() && deadlinePassed(policy.serializationDeadline, now)) {
      mode = kScan;
    }
    // For block, presence decides and not the value: an override of false lifts a group's true.
    snap.products.push_back(Product{.productGuid = p.productGuid,
                                    .gtins = p.gtins,
                                    .productGroup = p.productGroup,
                                    .mode = std::move(mode),
                                    .block = p.blockOverride.value_or(policy.block),
                                    .kind = p.productKind,
                                    .containerVolumeMl = p.containerVolumeMl});
  }
  return snap;
}

}  // namespace vorta::chzcloud
