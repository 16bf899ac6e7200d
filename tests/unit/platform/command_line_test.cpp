/*
 * Pins how a single argument is quoted for a Windows command line, and how a program path and its
 * arguments, each quoted by those rules, become one string.
 */
#include <gtest/gtest.h>

#include "platform/command_line.h"

namespace vorta::platform {
namespace {

TEST(QuoteWindowsArg, Table) {
  struct Case {
    const char* name;
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"plain word stays bare", "status", "status"},
      {"empty needs quotes", "", R"("")"},
      {"space", "VORTA Egais", R"("VORTA Egais")"},
      {"tab", "a\tb", "\"a\tb\""},
      {"inner quote escaped", R"(say "hi")", R"("say \"hi\"")"},
      {"quote alone", R"(")", R"("\"")"},
      {"backslashes without quote stay bare", R"(C:\dir\file)", R"(C:\dir\file)"},
      {"trailing backslash doubled before closing quote", R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {"two trailing backslashes doubled", R"(a b\\)", R"("a b\\\\")"},
      {"backslashes before inner quote doubled plus one", R"(a\"b)", R"("a\\\"b")"},
      {"backslash in the middle with space untouched", R"(a\ b)", R"("a\ b")"},
      {"Cyrillic without space stays bare", "Служба", "Служба"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.want);
  }
}

TEST(WindowsCommandLine, ProgramAndArgumentsJoinedBySpaces) {
  EXPECT_EQ(WindowsCommandLine(R"(C:\Program Files\VORTA\nssm.exe)",
                               {"set", "VortaEgais", "DisplayName", "VORTA — ЕГАИС агент"}),
            R"("C:\Program Files\VORTA\nssm.exe" set VortaEgais DisplayName "VORTA — ЕГАИС агент")");
  // An empty argument list must leave no trailing space.
  EXPECT_EQ(WindowsCommandLine("nssm.exe", {}), "nssm.exe");
}

}  // namespace
}  // namespace vorta::platform
