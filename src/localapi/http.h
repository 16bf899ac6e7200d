#pragma once
// The local API's names for the HTTP server's records: a handler reads a Request and fills a
// Response; a Handler (the router of one listener) decides per request head.

#include "net/http_server.h"

namespace vorta::localapi {

using Request = net::ServerRequest;
using Response = net::ServerResponse;
using Handler = net::Router;

}  // namespace vorta::localapi
