// What the local API's guard reads from outside: the bind address (from the configuration) and
// the request head as the client sent it. The first line of the input is the address, the rest
// the head. An address that splits joins back to one that splits the same way; the secret as
// sent ends at its line and starts with no white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "localapi/server.h"
#include "net/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view addr = text.substr(0, nl);
  if (auto hp = vorta::net::SplitHostPort(addr)) {
    auto again = vorta::net::SplitHostPort(vorta::net::JoinHostPort(hp->host, hp->port));
    FUZZ_CHECK(again.has_value(), "a split address joins back to one that splits");
    FUZZ_CHECK(again->host == hp->host && again->port == hp->port, "into the same host and port");
  }
  (void)vorta::localapi::isLoopbackAddr(addr);

  vorta::net::ServerRequest r;
  r.rawHead = std::string(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  const std::string secret = r.RawHeader("X-Agent-Secret");
  FUZZ_CHECK(secret.find("\r\n") == std::string::npos, "a header value ends at its line");
  FUZZ_CHECK(secret.empty() || (secret[0] != ' ' && secret[0] != '\t'), "the white space after the colon is dropped");
  return 0;
}
