#pragma once
// The segment rule: a document type or identifier names one directory or file inside the store,
// so it must never be able to name anything else.

#include <string>
#include <string_view>

namespace vorta::docqueue {

// True for a non-empty text of letters, digits, "_", "." and "-" that does not start with "-",
// does not contain ".." and is not "." on its own. Every store operation checks both segments
// with it before it builds a path.
// On Windows a segment must also be a name the file system keeps as it is: not a reserved
// device name (WindowsSafeSegment), since "CON" or "nul.json" name devices, not files.
bool ValidateSegment(std::string_view segment);

// False for a segment that Windows cannot store as a distinct name: one whose part before the
// first "." is a device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, in any letter case) or
// one that ends in "." or " " (Windows drops those, so "a." would be the file "a").
bool WindowsSafeSegment(std::string_view segment);

// The key of a document: "{type}:{id}".
std::string Key(std::string_view docType, std::string_view docID);

}  // namespace vorta::docqueue
