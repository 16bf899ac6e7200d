#pragma once
// The segment rule: a document type or identifier names one directory or file inside the store,
// so it must never be able to name anything else.

#include <string>
#include <string_view>

namespace vorta::docqueue {

// True for a non-empty text of letters, digits, "_", "." and "-" that does not start with "-",
// does not contain ".." and is not "." on its own. Every store operation checks both segments
// with it before it builds a path.
bool ValidateSegment(std::string_view segment);

// The key of a document: "{type}:{id}".
std::string Key(std::string_view docType, std::string_view docID);

}  // namespace vorta::docqueue
