#pragma once
// A plain TCP connection check: connect, then close at once.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vorta::utm {

// Connects to host:port and closes the connection at once. Gives up when timeout passes or the
// context ends. Errors read "dial tcp <host>:<port>: <cause>".
Result<void> DialTCP(const Ctx& ctx, const std::string& host, int port, Clock::duration timeout);

}  // namespace vorta::utm
