#pragma once
// The TLS settings of the HTTPS listener (internal to net: Asio headers are not for wide use).

#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "net/http_server.h"

namespace vorta::net {

// A server context that presents the certificate with its key, accepts TLS 1.2 and later and
// asks no client certificate. Errors name what could not be used ("certificate: ...").
Result<boost::asio::ssl::context> NewTLSServerContext(const ServerCertificate& cert);

}  // namespace vorta::net
