#pragma once
// Read-only diagnostics (`vorta-egais validate`): loads the configuration, reports settings whose
// values make no sense, times the UTM's answer, opens one trial tunnel connection with the
// stored session token, and prints a report with a mark per check. Nothing is written anywhere.

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/context.h"
#include "transport/tunnel_conn.h"

namespace vorta::diagnose {

struct Options {
  Clock::duration utmHTTPTimeout = std::chrono::seconds(30);
  Clock::duration probeTimeout = std::chrono::seconds(5);
  transport::TunnelDialer dial;  // empty: the WebSocket client
};

// The report on out (the configuration failure on err). Exit code: 0 when the settings are
// sound, the UTM answered and the trial connection succeeded, 1 when any of these failed or
// there is no tunnel pool, 2 when the configuration cannot be loaded.
int Run(const Ctx& ctx, const std::string& configPath, std::ostream& out, std::ostream& err,
        const Options& opts = {});

// Report rows: "  [✓]  ", "  [✗]  " or seven spaces, the label padded to 40 characters, a space
// and the detail (passed and failed rows without a detail are just the label).
void printGreen(std::ostream& out, std::string_view label, std::string_view detail);
void printRed(std::ostream& out, std::string_view label, std::string_view detail);
void printNeutral(std::ostream& out, std::string_view label, std::string_view detail);

// The host shown for a tunnel URL: at most one of "wss://", "ws://", "https://", "http://"
// (the first it begins with) removed, then cut before the first "/" or ":".
std::string displayHost(std::string_view url);

}  // namespace vorta::diagnose
