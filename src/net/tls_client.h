#pragma once
// The client side of TLS for every outbound connection (tunnel and HTTP): one OpenSSL context per
// trust store for the whole process, so the roots are read once, not per connection or client;
// TLS 1.2 at least; the peer's certificate chain verified and its name checked against the host
// the connection was made for (which also goes out as SNI).
//
// Internal to src/net: includes Asio's SSL layer.

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"

typedef struct ssl_st SSL;

namespace vorta::net {

// The shared client context. caFile empty: the file named by SSL_CERT_FILE (and the directory
// of SSL_CERT_DIR) when set, else the system's roots, looked up one at a time in its hashed
// directory where there is one (SSL_CERT_DIR names another) and read from its bundle file
// otherwise; caFile given: the roots of that PEM file (and of SSL_CERT_DIR when set). The variables are read on each call, and a
// context is made once per distinct set of roots.
Result<std::shared_ptr<boost::asio::ssl::context>> SharedClientTlsContext(const std::string& caFile = "");

// Sets the name to send (SNI) and to verify the certificate against: a host name, or an IP
// address that the certificate must list.
void PrepareTlsClient(SSL* ssl, const std::string& host);

// The failure of a TLS handshake: "tls: certificate verify failed: <reason>" when the peer's
// certificate was refused, else "tls handshake: <error>".
Error TlsHandshakeError(SSL* ssl, const boost::system::error_code& ec);

}  // namespace vorta::net
