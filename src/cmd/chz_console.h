#pragma once
// Console lines shared by the marking commands.

#include <iosfwd>
#include <string>
#include <string_view>

namespace vorta::cmd {

// A label exactly as given (trailing spaces included), one space, the value.
void printLabel(std::ostream& out, std::string_view label, std::string_view value);

// The configuration file cannot be loaded: the message with the path on standard error, and with
// withHint the line that names the setup command. The commands then exit with 2.
int chzConfigMissing(const std::string& path, bool withHint);

}  // namespace vorta::cmd
