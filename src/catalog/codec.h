#pragma once
// The JSON text of a catalogue: the content of "chz_catalog.json" and the answer of
// GET /local/v1/catalog alike. Keys in their fixed order; "products" is always an array, "draft"
// is left out when empty.

#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/snapshot.h"

namespace vorta {
class JsonWriter;
}

namespace vorta::catalog {

std::string MarshalSnapshot(const Snapshot& snap);
// The same into a writer (an answer of the local API is written HTML-safe).
void WriteSnapshot(JsonWriter& w, const Snapshot& snap);
Result<Snapshot> UnmarshalSnapshot(std::string_view text);

}  // namespace vorta::catalog
