#pragma once
// How the wizard reads a typed answer: yes/no, a number from a list, a log level.

#include <optional>
#include <string>
#include <string_view>

namespace vorta::wizard {

// The answer trimmed and lower-cased (Latin and Cyrillic letters), so "ДА" reads as "да".
std::string normalizeAnswer(std::string_view answer);

// Yes for "y", "yes", "д", "да" (after normalizeAnswer); the empty answer is emptyIsYes;
// anything else is no.
bool parseYes(std::string_view answer, bool emptyIsYes);

// Whether a yes/no prompt takes the empty answer as yes: it ends in "[Y/n] ".
bool emptyMeansYes(std::string_view prompt);

// The trimmed answer as a whole number from 1 to count, or nothing.
std::optional<int> parseChoice(std::string_view answer, int count);

// The log level of the trimmed answer: "1".."4" give info, debug, warn, error and the empty
// answer gives info; nothing for anything else.
std::optional<std::string> parseLogLevel(std::string_view answer);

}  // namespace vorta::wizard
