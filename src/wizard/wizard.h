#pragma once
// The setup wizard (`vorta-egais configure`): finds and checks the UTM, checks the vendor cloud
// and activates the agent there, asks for the log level, saves the configuration and offers
// the Windows service. Configure is the command itself: its options, the relay-key shortcut
// and the relay mode that follows the wizard.

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "wizard/console.h"

namespace vorta::winservice {
class Manager;
}

namespace vorta::wizard {

enum class Mode {
  Full,     // a fresh configuration: every step
  UTMOnly,  // --reset-utm-url: the existing file, without the log-level step
};

// What the wizard reaches and how long it waits; the defaults are the production values.
struct Options {
  std::string agentVersion;              // sent with the activation
  std::vector<int> utmPorts;             // empty: the standard UTM ports
  Clock::duration probeTimeout = std::chrono::seconds(2);      // per port of the UTM search
  Clock::duration verifyTimeout = std::chrono::seconds(3);     // a typed-in UTM address
  Clock::duration utmHTTPTimeout = std::chrono::seconds(30);   // the UTM check
  int cloudPort = 443;                                         // the cloud check's TCP port
  Clock::duration cloudTimeout = std::chrono::seconds(5);
  Clock::duration activationTimeout = std::chrono::seconds(10);
  winservice::Manager* service = nullptr;  // absent: the platform's service control
  std::string exeName;                     // empty: the running executable's file name
};

// Runs the wizard on configPath. Nothing is written before the save in the last step, so an
// error (or the end of input, or a stop signal) before it leaves the file as it was.
Result<void> Run(const Ctx& ctx, const std::string& configPath, Mode mode, bool noUTM, Console& con,
                 const Options& opts);

// `configure` with the arguments after the command word; results on con's output, failures on
// err. Returns the exit code.
int Configure(const Ctx& ctx, const std::vector<std::string>& args, Console& con, std::ostream& err,
              const Options& opts);

// `configure --relay-key KEY`: stores the relay key without any dialogue, starting from a fresh
// configuration when the file cannot be loaded. Returns the exit code.
int ConfigureRelayDirect(const std::string& configPath, const std::string& relayKey, std::ostream& out,
                         std::ostream& err);

}  // namespace vorta::wizard
