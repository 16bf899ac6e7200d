/*
 * Converts tombstones to and from file text, telling a leftover JSON entry from a digest by its
 * first character.
 */
#include "docqueue/tombstone.h"

#include "base/text.h"
#include "docqueue/entry.h"

namespace vorta::docqueue {

std::string FormatTombstone(const Tombstone& t) {
  std::string out = t.digest.empty() ? std::string(kNoDigest) : t.digest;
  if (t.deletePending) {
    out += '\n';
    out += kDeletePending;
    out += '\n';
  }
  return out;
}

Tombstone ParseTombstone(std::string_view content) {
  Tombstone t;
  const std::string trimmed = TrimSpace(content);
  if (!trimmed.empty() && trimmed.front() == '{') {
    // An entry that fails to parse leaves the digest empty; in this form no deletion is ever
    // pending.
    if (auto entry = UnmarshalEntry(trimmed); !entry.has_error()) t.digest = entry->bodySHA256;
    return t;
  }
  const std::string_view text = trimmed;
  const auto eol = text.find('\n');
  t.digest = TrimSpace(text.substr(0, eol));
  // Without a second line the flag stays false.
  if (eol != std::string_view::npos) t.deletePending = TrimSpace(text.substr(eol + 1)) == kDeletePending;
  return t;
}

}  // namespace vorta::docqueue
