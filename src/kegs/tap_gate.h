#pragma once
// Whether a keg may be connected to a tap, from the code check of its marking code: the tier that
// answered and what it said of the code.

#include <string>
#include <string_view>

namespace vorta::kegs {

// What the code check said of the keg's code.
struct CodeFacts {
  bool Sellable = false;
  bool Sold = false;
  bool Blocked = false;
  bool Found = false;  // the online check knows the code
};

struct GateVerdict {
  bool Accept = false;
  bool Degraded = false;  // accepted without a full check
  std::string Reason;     // why it was refused: "mark_sold", "mark_blocked", ...
};

// tier is "online", "offline" or "degrade"; any other tier is taken as "degrade".
GateVerdict GateKegVerdict(std::string_view tier, const CodeFacts& code);

// The scanned code without what the scanner put before it: control characters, then a
// three-character symbology prefix beginning with "]", then control characters again. Trailing
// characters stay (the code's own group separators and crypto tail among them).
std::string NormalizeKegCode(std::string_view code);

}  // namespace vorta::kegs
