#pragma once
// One cached document (or one queued item): the record kept in "{type}/{id}.json".

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorta::docqueue {

// Response headers of the fetch, one value per name; kept sorted by name.
using Headers = std::map<std::string, std::string>;

struct CacheEntry {
  std::string docType;     // "doc_type"
  std::string docID;       // "doc_id"
  int utmStatus = 0;       // "utm_status": 200 for UTM documents, 0 for queue items
  Headers utmHeaders;      // "utm_headers", left out of the file when empty
  std::string bodyB64;     // "body_b64": standard base64 with padding
  std::string bodySHA256;  // "body_sha256": lower-case hex SHA-256
  std::string fetchedAt;   // "fetched_at": RFC 3339

  std::string Key() const;
  bool operator==(const CacheEntry&) const = default;
};

// Lower-case hex SHA-256 of the body bytes (the digest the scraper stores for UTM documents).
std::string SHA256OfBody(std::string_view body);

// The file form: compact JSON with the keys in the order above, the header names sorted and
// utm_headers left out when empty; bytes that are not UTF-8 are written as U+FFFD. It has no
// failing case today; an error would carry the cause only (the caller adds "docqueue: marshal: ").
Result<std::string> MarshalEntry(const CacheEntry& entry);

// Reads the file form. An entry is valid when the text is not empty, parses as the record and
// has a non-empty doc_type and doc_id; the error says what is wrong ("empty file", ...).
Result<CacheEntry> UnmarshalEntry(std::string_view text);

namespace detail {
// The general JSON path of UnmarshalEntry, which takes a fast path for the files it writes
// itself; tests compare the two.
Result<CacheEntry> unmarshalEntryGeneral(std::string_view text);
}  // namespace detail

}  // namespace vorta::docqueue
