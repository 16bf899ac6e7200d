/*
 * A POSIX socket failure is an errno value, which SysError turns into the Error.
 */
#include "net/socket_error.h"

#include "base/atomic_file.h"

namespace vorta::net {

Error SocketError(int code) { return SysError(code); }

}  // namespace vorta::net
