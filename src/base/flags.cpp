/*
 * Registers typed options and parses command-line arguments against them. Registration writes the
 * default straight into the caller's variable and keeps a raw pointer to it, so that variable must
 * outlive later parsing. Parse walks the arguments, hands each option's text to set for conversion
 * and keeps what follows the options. A bad option prints a message and the option list, and
 * returns 2 at once; options before it have already changed their variables.
 */
#include "base/flags.h"

#include <charconv>
#include <iostream>

namespace vorta {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::String(const std::string& name, std::string* target, std::string def,
                     std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::String, target, std::move(def), std::move(usage)};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Bool, target, def ? "true" : "false", std::move(usage)};
}

void FlagSet::Int(const std::string& name, int* target, int def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, std::to_string(def), std::move(usage)};
}

bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& g : given_) {
    if (g == name) return true;
  }
  return false;
}

bool FlagSet::set(const std::string& name, const Flag& f, const std::string& value,
                  std::string* why) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Bool: {
      static const std::map<std::string, bool> kBools = {
          {"1", true},     {"t", true},      {"T", true},     {"true", true},   {"TRUE", true},
          {"True", true},  {"0", false},     {"f", false},    {"F", false},     {"false", false},
          {"FALSE", false}, {"False", false}};
      auto it = kBools.find(value);
      if (it == kBools.end()) {
        *why = "parse error";
        return false;
      }
      *static_cast<bool*>(f.target) = it->second;
      break;
    }
    case Kind::Int: {
      int v = 0;
      const char* b = value.data();
      const char* e = b + value.size();
      // from_chars does not accept a leading plus sign, so it is stepped over: "+5" is read as 5.
      if (b != e && *b == '+') ++b;
      auto [p, ec] = std::from_chars(b, e, v);
      if (value.empty() || ec == std::errc::result_out_of_range) {
        *why = value.empty() ? "parse error" : "value out of range";
        return false;
      }
      // p marks the first character not consumed: "12x" converts 12 but is refused here because
      // "x" remains.
      if (ec != std::errc() || p != e) {
        *why = "parse error";
        return false;
      }
      *static_cast<int*>(f.target) = v;
      break;
    }
  }
  // Reached only after a successful conversion, so a rejected value does not make IsSet true.
  given_.push_back(name);
  return true;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    out << "  -" << name;
    if (f.kind == Kind::String) out << " string";
    if (f.kind == Kind::Int) out << " int";
    out << "\n    \t" << f.usage;
    // A default equal to the kind's zero value (empty text, false or 0) is left out of the
    // listing.
    bool zero = (f.kind == Kind::String && f.def.empty()) || (f.kind == Kind::Bool && f.def == "false") ||
                (f.kind == Kind::Int && f.def == "0");
    if (!zero) {
      if (f.kind == Kind::String) {
        out << " (default \"" << f.def << "\")";
      } else {
        out << " (default " << f.def << ")";
      }
    }
    out << "\n";
  }
}

void FlagSet::usage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args) {
  return Parse(args, std::cerr);
}

std::optional<int> FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    usage(err);
    return std::optional<int>(2);
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" and an empty string are too short to be options, so they end parsing as ordinary
    // arguments.
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string body = a.substr(static_cast<size_t>(dashes));
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::string name = body;
    std::optional<std::string> value;
    // Only the first '=' splits: "-o=a=b" gives name "o" and value "a=b". "-o=" gives an empty
    // value, which is not the same as no value.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = flags_.find(name);
    // The help names are tried only after the lookup fails, so a registered option called "h" or
    // "help" takes precedence.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        usage(err);
        return 0;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const Flag& f = it->second;
    std::string why;
    if (f.kind == Kind::Bool) {
      // A boolean does not take the next argument: in "-v false" the word false ends the options.
      // The message may dereference value because the implied "true" cannot fail to convert.
      if (!set(name, f, value.value_or("true"), &why)) {
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": " + why);
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even with a leading dash: "-n -5" gives an
      // integer option n the value -5.
      value = args[i++];
    }
    if (!set(name, f, *value, &why)) {
      return fail("invalid value \"" + *value + "\" for flag -" + name + ": " + why);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return std::nullopt;
}

}  // namespace vorta
