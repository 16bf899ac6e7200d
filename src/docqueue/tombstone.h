#pragma once
// The content of a delivery tombstone ("{id}.done"): the delivered body's digest ("delivered"
// when none was known) and, on a second line, "delete_from_utm" while the cloud's request to
// delete the document from the UTM has not been carried out yet. Recorded with the delivery, the
// request survives a stop between the acknowledgement and the deletion.

#include <string>
#include <string_view>

namespace vorta::docqueue {

inline constexpr std::string_view kNoDigest = "delivered";
inline constexpr std::string_view kDeletePending = "delete_from_utm";

struct Tombstone {
  std::string digest;  // empty: none known
  bool deletePending = false;
};

std::string FormatTombstone(const Tombstone& t);

// Reads a tombstone. A file that still holds the whole entry (the delivery was recorded by
// renaming the entry, and the stop came before it was shortened) gives the entry's digest.
Tombstone ParseTombstone(std::string_view content);

}  // namespace vorta::docqueue
