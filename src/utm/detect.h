#pragma once
// Looking for a UTM without a configured address: Detect probes the standard loopback ports
// (the wizard's first step and the detect command), Verify checks a URL that a person typed in.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorta::utm {

struct ProbeResult {
  int Port = 0;
  std::string URL;  // "http://localhost:<port>"
  bool Found = false;
  std::string Version;  // when found
  std::string Note;     // the verdict shown to the user
};

// The ports a UTM is usually found on, in probing order.
const std::vector<int>& StandardPorts();

// Per-probe limit of the detect command and the wizard.
inline constexpr std::chrono::seconds kProbeTimeout{2};
// How much of a probe's answer is read, and the longest text that can be a version reply.
inline constexpr std::size_t kProbeReadLimit = 2048;
inline constexpr std::size_t kMaxVersionReply = 256;

// The answer of a URL that responds but is not a UTM; recognised by identity.
extern const Error ErrNotUTM;

// Probes standardPorts and then each extra port not among them, all in parallel, each with the
// timeout; results in that order. Never fails: every failure is a Note.
std::vector<ProbeResult> Detect(const Ctx& ctx, const std::vector<int>& extraPorts,
                                Clock::duration timeout,
                                const std::vector<int>& standardPorts = StandardPorts());

// One port: TCP connect to 127.0.0.1, then GET /info/version at URL.
ProbeResult probeOne(const Ctx& ctx, int port, Clock::duration timeout);

// The version of the UTM at url (trailing "/" ignored); ErrNotUTM when it answers 200 with
// something else, "HTTP <code>" for another status, the transport error as it is.
Result<std::string> Verify(const Ctx& ctx, std::string_view url, Clock::duration timeout);

// One result line of the detect command, with its line break.
std::string FormatProbeLine(const ProbeResult& r);

}  // namespace vorta::utm
