#pragma once
// What the local API needs of the shop's local marking module (ЛМ ЧЗ): the offline check of
// marking codes and its register of codes sold in this shop. The client in client.h implements
// both interfaces; tests use doubles.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace vorta::lmchz {

// The module's verdict on one code: "ok", "sold", "forbidden" or "unknown".
using Verdict = std::string;
inline constexpr const char* kVerdictOK = "ok";
inline constexpr const char* kVerdictSold = "sold";
inline constexpr const char* kVerdictForbidden = "forbidden";
inline constexpr const char* kVerdictUnknown = "unknown";

struct CheckResult {
  lmchz::Verdict Verdict = kVerdictUnknown;
  bool OfflineFact = false;  // the module gave a code state
  SysTime CheckedAt;         // when the check started
};

// One code of an outCheck answer, with the values of the result that carried it.
struct OutCheckCode {
  std::string CIS;
  std::string GTIN;
  bool Sold = false;
  bool IsBlocked = false;
  bool IsGreyGtin = false;
  std::string ReqID;
  std::string ReqTimestamp;
  std::string Inst;
  std::string Version;

  bool operator==(const OutCheckCode&) const = default;
};

struct OutCheckResult {
  std::vector<OutCheckCode> Codes;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result<CheckResult> CheckByKI(const Ctx& ctx, const std::string& code) = 0;
  virtual bool Enabled() const = 0;
  virtual Result<OutCheckResult> OutCheck(const Ctx& ctx, const std::vector<std::string>& codes) = 0;
};

// The module's register of codes sold in this shop.
class SoldRegistry {
 public:
  virtual ~SoldRegistry() = default;
  virtual Result<void> Return(const Ctx& ctx, const std::vector<std::string>& codes) = 0;
  virtual Result<void> Sell(const Ctx& ctx, const std::vector<std::string>& codes) = 0;
};

}  // namespace vorta::lmchz
