#pragma once
// Reading the UTM's outgoing-folder listing (GET /opt/out): an XML document with one "url"
// element per document, each naming /opt/out/{type}/{id} as a full URL or a bare path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frames.h"

namespace vorta::cmd {

// The type and identifier named by one listing URL.
struct OptOutRef {
  std::string docType;
  std::string docID;
};

// The text is cut at its first "?"; what follows the last "/opt/out/" in the rest, with "/"
// removed from both ends, must hold at least two "/"-separated parts of which the first two are
// not empty: they are the type and the identifier (further parts are ignored). Anything else is
// not accepted.
std::optional<OptOutRef> splitOptOutURL(std::string_view url);

// Every "url" element (any namespace prefix, any depth) whose first text, trimmed, is a URL that
// splitOptOutURL accepts, in document order; url is the trimmed text. The reader is strict: the
// first well-formedness fault (or an early end of the body) ends the reading, and the entries
// found before it are the result. When fault is given, it receives the fault's description
// ("not well-formed (invalid token) at line 3 column 2"), or is cleared when the whole body was
// read, so that a caller can tell a short listing from a broken one.
std::vector<protocol::OptOutEntry> parseOptOutListing(std::string_view body, std::string* fault = nullptr);

}  // namespace vorta::cmd
