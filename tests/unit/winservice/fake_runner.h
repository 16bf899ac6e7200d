#pragma once
// A stand-in for running nssm.exe: records every command line and answers like NSSM does, in
// UTF-16LE with a byte-order mark.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "winservice/runner.h"

namespace vorta::winservice::fakes {

// The bytes NSSM would write for text: UTF-16LE, with or without a byte-order mark.
inline std::string utf16le(std::u16string_view text, bool bom = true) {
  std::string b;
  if (bom) b += "\xFF\xFE";
  for (char16_t u : text) {
    b += static_cast<char>(u & 0xFF);
    b += static_cast<char>(u >> 8);
  }
  return b;
}

inline RunOutput answer(int code, std::u16string_view out = u"", std::u16string_view err = u"") {
  return RunOutput{code, out.empty() ? "" : utf16le(out), err.empty() ? "" : utf16le(err)};
}

class FakeRunner : public Runner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  // Decides the answer to one command line; by default every command succeeds silently.
  std::function<Result<RunOutput>(const std::vector<std::string>&)> respond =
      [](const std::vector<std::string>&) -> Result<RunOutput> { return RunOutput{}; };
  std::vector<Call> calls;

  Result<RunOutput> Run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    return respond(args);
  }

  std::vector<std::vector<std::string>> commandLines() const {
    std::vector<std::vector<std::string>> lines;
    for (const auto& c : calls) lines.push_back(c.args);
    return lines;
  }
};

}  // namespace vorta::winservice::fakes
