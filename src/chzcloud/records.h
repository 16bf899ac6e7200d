#pragma once
// The wire records of the vendor cloud's marking API: what the agent sends (bottle openings, keg
// taps, keg pours, a freshly minted CertTK) and what it reads back (verdicts, stock, CertTK).
// JSON keys are the field names, written in the order declared here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorta::chzcloud {

// One bottle opening. printedSerial and kind are left out of the JSON when empty.
struct Vskrytie {
  std::string companyId;
  std::string inn;
  std::string fsrarId;
  std::string exciseStamp;
  std::string printedSerial;
  std::string productId;
  std::string ean;
  int64_t tareVolumeMl = 0;
  std::string station;
  std::string user;
  std::string openedAtUtc;
  std::string idempotencyKey;  // also names the queue item
  std::string kind;

  bool operator==(const Vskrytie&) const = default;
};

// The permissive-access outcome of a keg's code check. inst, version and expireDate are left
// out when empty.
struct KegTapVerdict {
  bool sellable = false;
  bool degraded = false;
  std::string reqId;
  std::string reqTimestamp;
  std::string inst;
  std::string version;
  std::string expireDate;

  bool operator==(const KegTapVerdict&) const = default;
};

// One keg connected to a tap.
struct KegTap {
  std::string inn;
  std::string cis;  // the keg's whole normalised code; also names the queue item
  std::string ki;   // the code cut at its first group separator
  std::string tapId;
  std::string connectDate;  // RFC 3339
  KegTapVerdict verdict;

  bool operator==(const KegTap&) const = default;
};

// The cloud's view of a tapped keg, from its answer to a keg tap.
struct KegTapKeg {
  std::string cis;
  std::string gtin;
  std::string tapId;
  double volumeL = 0;
  double pouredL = 0;
  std::string permissiveReqId;
  std::string permissiveReqTimestamp;

  bool operator==(const KegTapKeg&) const = default;
};

// A keg's total poured litres, as the keg registry reports them for delivery.
struct PourRow {
  std::string cis;
  double pouredL = 0;

  bool operator==(const PourRow&) const = default;
};

struct OstatkiRow {
  std::string gtin;
  int64_t qty = 0;

  bool operator==(const OstatkiRow&) const = default;
};

// The stock balance snapshot of the cloud.
struct OstatkiResult {
  std::string refreshedAt;
  std::vector<OstatkiRow> rows;
};

// The CertTK that the cloud holds for the organisation.
struct CertTKResult {
  std::string accessToken;
  std::string expiresAt;
  std::string readBearer;
  std::string bearerExpiresAt;
  bool expired = false;
};

// A CertTK minted by this agent, handed to the cloud.
struct CertTKUpload {
  std::string inn;
  std::string accessToken;
  std::string expiresAt;
  std::string readBearer;
  std::string bearerExpiresAt;
};

// Encoders: compact JSON, keys in the declared order; bytes that are not UTF-8 become U+FFFD.
std::string EncodeVskrytie(const Vskrytie& v);
std::string EncodeKegTap(const KegTap& t);
std::string EncodeCertTKUpload(const CertTKUpload& u);
// {"rows":[{"cis":...,"pouredL":...},...]}
std::string EncodePourBatch(const std::vector<PourRow>& rows);

// Decoders of the cloud's answers. Unknown keys are ignored, null and missing keys leave a
// field empty; a value of the wrong type, or a body that is not a JSON object, is an error.
Result<OstatkiResult> DecodeOstatki(std::string_view body);
Result<CertTKResult> DecodeCertTK(std::string_view body);
// The answer to an opening: the verdict text as the client reports it ("verdict" when not
// empty, else "opened" when "ingested" is true, else "error").
Result<std::string> DecodeVskrytieVerdict(std::string_view body);
// The answer to a keg tap: the "keg" object (empty when absent).
Result<KegTapKeg> DecodeKegTapAnswer(std::string_view body);

}  // namespace vorta::chzcloud
