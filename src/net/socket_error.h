#pragma once
// The text of a socket call's failure, the same on every system: a port held by another program
// reads "address already in use" on Windows too, where the code is a Winsock one, not an errno.

#include "base/error.h"

namespace vorta::net {

Error SocketError(int code);

}  // namespace vorta::net
