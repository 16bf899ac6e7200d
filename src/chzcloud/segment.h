#pragma once
// Queue item names: an opening's idempotency key or a keg's code, turned into a segment that the
// document store accepts as a file name.

#include <string>
#include <string_view>

namespace vorta::chzcloud {

// Every character (UTF-8; an invalid byte counts as one) other than A-Z, a-z, 0-9, "_", "." and
// "-" becomes one "-". The result may still fail the store's segment rule (a leading "-", "..").
std::string sanitizeSegment(std::string_view text);

// The longest segment that names a queue item: its dead-letter file, with the longest prefix
// and the ".json.tmp" of a write in progress, must still fit a file name of 255 bytes.
inline constexpr std::size_t kMaxSegmentLen = 255 - 11 - 9;

}  // namespace vorta::chzcloud
