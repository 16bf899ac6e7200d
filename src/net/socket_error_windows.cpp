// Winsock codes have no errno texts in the C runtime (its strerror answers "Unknown error"), so
// the usual ones get the wording the agent prints elsewhere; any other keeps the system's text.
#include <winsock2.h>

#include <boost/system/error_code.hpp>

#include "net/socket_error.h"

namespace vorta::net {

Error SocketError(int code) {
  switch (code) {
    case WSAEADDRINUSE:
      return Error::New("address already in use");
    case WSAEADDRNOTAVAIL:
      return Error::New("cannot assign requested address");
    case WSAEACCES:
      return Error::New("permission denied");
    case WSAEAFNOSUPPORT:
      return Error::New("address family not supported by protocol");
    case WSAEMFILE:
      return Error::New("too many open files");
    case WSAENOBUFS:
      return Error::New("no buffer space available");
    default:
      return Error::New(boost::system::error_code(code, boost::system::system_category()).message());
  }
}

}  // namespace vorta::net
