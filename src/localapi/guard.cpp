// Who may call: a listener bound to loopback, with LAN access off and no shared secret, is open;
// every other listener asks each request for the secret in "X-Agent-Secret", and without a
// configured secret refuses everything (a LAN-exposed listener without a secret is closed).

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "base/text.h"
#include "localapi/server.h"
#include "net/host_port.h"

namespace vorta::localapi {

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Compares the digests, so the time taken tells nothing about the secret, not even its length.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, SHA256_DIGEST_LENGTH) == 0;
}

}  // namespace

bool isLoopbackAddr(std::string_view addr) {
  std::string host;
  if (auto hp = net::SplitHostPort(addr)) {
    host = hp->host;
  } else {
    host = std::string(addr);
  }
  host = TrimSpace(host);
  if (host.empty()) return false;
  if (equalFoldASCII(host, "localhost")) return true;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return (boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).to_uint() >> 24) == 127;
  }
  if (ip.is_v4()) return (ip.to_v4().to_uint() >> 24) == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

Handler Server::withGuard(Handler next, std::string_view bindAddr) const {
  const bool guarded = cfg_.allowLAN || !isLoopbackAddr(bindAddr) || !cfg_.secret.empty();
  if (!guarded) return next;
  return [next = std::move(next), secret = cfg_.secret](const Request& head) {
    // The header as sent: a value with trailing spaces is not the secret.
    if (secret.empty() || !constantTimeEqual(head.RawHeader("X-Agent-Secret"), secret)) {
      // The platform's plain error writer, with a JSON-looking text.
      return net::Dispatch::Answer(net::PlainTextAnswer(401, R"({"error":"unauthorized"})"));
    }
    return next(head);
  };
}

}  // namespace vorta::localapi
