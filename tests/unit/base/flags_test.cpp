/*
 * Runs argument lists through a small set of three flags and checks what lands in the bound
 * variables, what is left over, and what Parse returns and prints. Parse answers with an exit code
 * only when the program should end: 2 for a bad option, 0 for a help request. An empty answer
 * means the caller carries on.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/flags.h"

namespace vorta {
namespace {

struct Opts {
  std::string config;
  bool relay = false;
  int port = 0;
};

// The set writes through the pointers given here, so the Opts must outlive it. The name
// "configure" and the help text of config are looked up in the usage output by the tests below.
FlagSet makeSet(Opts& o) {
  FlagSet fs("configure");
  fs.String("config", &o.config, "/default.yaml", "path to vorta-egais.yaml");
  fs.Bool("relay", &o.relay, false, "relay mode");
  fs.Int("port", &o.port, 0, "port");
  return fs;
}

// Flags end at the first plain word: after "extra" the "--port 1" stays in the rest and port keeps
// 0. "--" also ends them but is itself dropped, while a lone "-" is kept as an ordinary argument.
TEST(FlagSetTest, ConventionalForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool relay;
    int port;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/default.yaml", false, 0, {}},
      {{"-config", "a.yaml"}, "a.yaml", false, 0, {}},
      {{"--config=b.yaml"}, "b.yaml", false, 0, {}},
      {{"--config", "c.yaml", "--relay"}, "c.yaml", true, 0, {}},
      {{"-relay=false", "--port", "8080"}, "/default.yaml", false, 8080, {}},
      {{"--relay=true", "extra", "--port", "1"}, "/default.yaml", true, 0, {"extra", "--port", "1"}},
      {{"--", "--relay"}, "/default.yaml", false, 0, {"--relay"}},
      {{"-", "x"}, "/default.yaml", false, 0, {"-", "x"}},
      {{"--config="}, "", false, 0, {}},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    std::ostringstream err;
    EXPECT_FALSE(fs.Parse(c.args, err).has_value()) << err.str();
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.relay, c.relay);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(fs.Args(), c.rest);
  }
}

// 99999999999 consists of digits only, yet it does not fit the int behind port, so it gets the
// same message as "eighty". Messages name the flag with one dash even when two were typed.
TEST(FlagSetTest, BadOptionsEndWithCodeTwoAndTheList) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"--port", "eighty"}, "invalid value \"eighty\" for flag -port"},
      {{"--port=99999999999"}, "invalid value \"99999999999\" for flag -port"},
      {{"--relay=maybe"}, "invalid boolean value \"maybe\" for -relay"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet fs = makeSet(o);
    std::ostringstream err;
    auto code = fs.Parse(c.args, err);
    ASSERT_TRUE(code.has_value()) << c.message;
    EXPECT_EQ(*code, 2);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("Usage of configure:"), std::string::npos);
    EXPECT_NE(err.str().find("path to vorta-egais.yaml"), std::string::npos);
  }
}

TEST(FlagSetTest, HelpEndsWithCodeZero) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Opts o;
    FlagSet fs = makeSet(o);
    std::ostringstream err;
    auto code = fs.Parse({h}, err);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_NE(err.str().find("-config string"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorta
