#pragma once
// The rules of the keg routes apart from their HTTP: whether a keg may be connected to a tap
// (from the code check of its marking code), how long the connection may wait for the cloud,
// and what makes a pour notification a repeat.

#include <chrono>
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

// How long keg-tap may wait for the cloud to take the connection, given the code check's wait
// and the time since the request came: the larger of onlineWait + 2 s and 6 s, less the time
// spent and 0.7 s for the rest of the answer, but at least 0.5 s. With the default wait of
// 1.5 s the request is answered 5.3 s after it came at the latest (plus the queue write), well
// inside the server's 30 s write timeout. The rule's figures are the production ones; tests
// shorten them.
struct CloudBudgetRule {
  std::chrono::milliseconds beyondWait{2000};  // the code-check wait plus this ...
  std::chrono::milliseconds atLeastTotal{6000};  // ... or this, whichever is larger
  std::chrono::milliseconds reserve{700};        // kept for the rest of the answer
  std::chrono::milliseconds floor{500};          // the cloud always gets this much
};
std::chrono::milliseconds CloudBudget(std::chrono::milliseconds onlineWait, std::chrono::milliseconds elapsed,
                                      const CloudBudgetRule& rule = {});

// A pour notification is deduplicated by "orderId/chequeId" when either is given ("A/", "/B").
std::string PourKey(std::string_view orderID, std::string_view chequeID);

}  // namespace vorta::kegs
