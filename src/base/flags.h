#pragma once
// Option parsing with the conventional rules: "-x" and "--x" alike, the value after "=" or as
// the next argument, booleans without a value (or "=true"/"=false"), parsing stops at the first
// argument that is not an option (or after "--"). A bad option prints the error and the list of
// options and asks for exit code 2; "-h"/"-help" prints the list and asks for 0.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorta {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int* target, int def, std::string usage);

  // Parses args. Returns the exit code the command must end with (2 on a bad option, 0 for
  // help), or nothing when parsing succeeded. Messages go to err.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& err);
  std::optional<int> Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const;
  void PrintDefaults(std::ostream& out) const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    void* target;
    std::string def;
    std::string usage;
  };
  bool set(const std::string& name, const Flag& f, const std::string& value, std::string* why);
  void usage(std::ostream& out) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // ordered by name for the listing
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
};

}  // namespace vorta
