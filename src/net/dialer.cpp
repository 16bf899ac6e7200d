/*
 * Opens a TCP connection to a target, directly or through a proxy. DialTCP resolves and connects
 * to the first hop, which is the proxy when there is one, and then runs httpConnect or socks5 on
 * the same socket to reach the target. Each network step goes through steps.Run, which hands back
 * the error code of an asynchronous operation, so the code reads in sequence. A handshake must
 * consume the proxy's reply exactly, because the caller goes on with the target's protocol on that
 * socket.
 */
#include "net/dialer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "base/base64.h"

namespace vorta::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Once the answer holds this much without a blank line, async_read_until fails instead of reading
// on.
constexpr std::size_t kMaxProxyAnswer = 16 * 1024;

Error stepError(const std::string& what, const error_code& ec) { return Error::New(what + ": " + ec.message()); }

void tuneSocket(tcp::socket& sock) {
  // Errors are dropped because the connection works without these options too.
  error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  sock.set_option(tcp::no_delay(true), ignored);  // a message's last segment must not wait for an ACK
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  // A peer that vanished is noticed within about a minute instead of the system's two hours.
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(15), ignored);
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(15), ignored);
#endif
}

std::string socksReplyText(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code " + std::to_string(code);
  }
}

Result<Resolver::Results> resolve(IoSteps& steps, Resolver& resolver, const std::string& host,
                                  const std::string& port) {
  Resolver::Results found;
  error_code ec = steps.Run([&](auto done) {
    // found is filled by reference, so Run must not return before this handler has run.
    resolver.AsyncResolve(host, port, [&found, done](error_code e, Resolver::Results r) mutable {
      found = std::move(r);
      done(e);
    });
  });
  if (ec) return stepError("lookup " + host, ec);
  // socks5 reads the first result without a test, so success has to mean at least one address.
  if (found.empty()) return Error::New("lookup " + host + ": no address");
  return found;
}

Result<void> httpConnect(IoSteps& steps, tcp::socket& sock, const URLParts& proxy, const std::string& hostPort) {
  std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (proxy.hasUserinfo) {
    // Basic wants user:password, so the userinfo is decoded whole, colon included.
    req += "Proxy-Authorization: Basic " + Base64Encode(PercentDecode(proxy.userinfo)) + "\r\n";
  }
  req += "\r\n";
  error_code ec = steps.Run([&](auto done) { asio::async_write(sock, asio::buffer(req), done); });
  if (ec) return stepError("proxy CONNECT", ec);
  std::string answer;
  ec = steps.Run([&](auto done) {
    asio::async_read_until(sock, asio::dynamic_buffer(answer, kMaxProxyAnswer), "\r\n\r\n", done);
  });
  if (ec) return stepError("proxy CONNECT: reading the answer", ec);
  std::string statusLine = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  auto sp = statusLine.find(' ');
  std::string status = sp == std::string::npos ? "" : statusLine.substr(sp + 1);
  if (statusLine.rfind("HTTP/", 0) != 0 || status.size() < 3) {
    return Error::New("proxy CONNECT: malformed answer \"" + statusLine + "\"");
  }
  if (status[0] != '2') return Error::New("proxy refused CONNECT: " + status);
  // async_read_until may take more than the blank line from the socket. Such bytes would be lost
  // to the reader of the target's protocol, so the dial fails instead.
  if (answer.size() > answer.find("\r\n\r\n") + 4) {
    return Error::New("proxy CONNECT: unexpected data after the answer");
  }
  return {};
}

Result<void> socks5(IoSteps& steps, Resolver& resolver, tcp::socket& sock, const URLParts& proxy,
                    const std::string& host, const std::string& port) {
  std::string user, pass;
  if (proxy.hasUserinfo) {
    // Splitting comes before decoding, so an encoded colon stays in the name: "a%3Ab:c" gives user
    // "a:b" and password "c". Without a colon the whole text is the user.
    auto colon = proxy.userinfo.find(':');
    user = PercentDecode(proxy.userinfo.substr(0, colon));
    if (colon != std::string::npos) pass = PercentDecode(proxy.userinfo.substr(colon + 1));
    // Each length travels in one byte.
    if (user.size() > 255 || pass.size() > 255) return Error::New("socks5: credentials too long");
  }
  auto send = [&](const std::string& bytes) {
    return steps.Run([&](auto done) { asio::async_write(sock, asio::buffer(bytes), done); });
  };
  std::string in;
  auto recv = [&](std::size_t n) {
    // Each call replaces in, so a reply byte must be used before the next recv. async_read
    // completes only with all n bytes or an error.
    in.assign(n, '\0');
    return steps.Run([&](auto done) { asio::async_read(sock, asio::buffer(in.data(), n), done); });
  };
  // The lengths are given because the bytes include zeros, where a plain C string would end.
  // Method 0 (no authentication) is offered in both cases, method 2 (user name and password) only
  // with credentials.
  std::string greet = proxy.hasUserinfo ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = send(greet)) return stepError("socks5", ec);
  if (auto ec = recv(2)) return stepError("socks5", ec);
  if (in[0] != 5) {
    return Error::New("socks5: unexpected protocol version " + std::to_string(static_cast<unsigned char>(in[0])));
  }
  unsigned char method = static_cast<unsigned char>(in[1]);
  // A proxy may pick method 0 even when credentials were offered; they are then not sent.
  if (method == 2 && proxy.hasUserinfo) {
    std::string auth = "\x01";
    auth += static_cast<char>(user.size());
    auth += user;
    auth += static_cast<char>(pass.size());
    auth += pass;
    if (auto ec = send(auth)) return stepError("socks5", ec);
    if (auto ec = recv(2)) return stepError("socks5", ec);
    if (in[1] != 0) return Error::New("socks5: username/password authentication failed");
  } else if (method != 0) {
    return Error::New("socks5: no acceptable authentication method");
  }

  std::string req("\x05\x01\x00", 3);
  error_code notIP;
  asio::ip::address addr = asio::ip::make_address(host, notIP);
  // Only a name under socks5h goes to the proxy unresolved; an IP literal is sent as an address
  // under either scheme.
  if (notIP && proxy.scheme == "socks5h") {
    if (host.size() > 255) return Error::New("socks5: host name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  } else {
    if (notIP) {
      auto found = resolve(steps, resolver, host, port);
      if (!found) return found.error();
      // An IPv4 address when there is one: proxies support it most widely.
      addr = found->begin()->endpoint().address();
      for (const auto& e : *found) {
        if (e.endpoint().address().is_v4()) {
          addr = e.endpoint().address();
          break;
        }
      }
    }
    if (addr.is_v4()) {
      req += '\x01';
      auto b = addr.to_v4().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      req += '\x04';
      auto b = addr.to_v6().to_bytes();
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  auto portNum = PortNumber(port);
  if (!portNum) return Error::New("socks5: invalid port \"" + port + "\"");
  // High byte first: 443 is 0x01BB, sent as 01 and then BB.
  req += static_cast<char>((*portNum >> 8) & 0xff);
  req += static_cast<char>(*portNum & 0xff);
  if (auto ec = send(req)) return stepError("socks5", ec);
  if (auto ec = recv(4)) return stepError("socks5", ec);
  if (in[1] != 0) return Error::New("socks5: connect failed: " + socksReplyText(static_cast<unsigned char>(in[1])));
  // The reply ends with an address and a two-byte port. Neither is used, but left unread they
  // would look like the target's first bytes.
  std::size_t rest = 0;
  switch (in[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      // A name comes with its own length byte; for 11 the rest is 13 bytes, port included.
      if (auto ec = recv(1)) return stepError("socks5", ec);
      rest = static_cast<unsigned char>(in[0]) + 2u;
      break;
    }
    default: return Error::New("socks5: unknown address type in reply");
  }
  if (auto ec = recv(rest)) return stepError("socks5", ec);
  return {};
}

}  // namespace

Result<void> DialTCP(IoSteps& steps, Resolver& resolver, tcp::socket& sock, const std::string& host,
                     const std::string& port, const std::optional<URLParts>& proxy) {
  const std::string& connectHost = proxy ? proxy->host : host;
  const std::string& connectPort = proxy ? proxy->port : port;
  auto found = resolve(steps, resolver, connectHost, connectPort);
  if (!found) return found.error();
  // Tries the addresses in turn until one accepts.
  error_code ec = steps.Run([&](auto done) { asio::async_connect(sock, *found, done); });
  if (ec) return stepError("connect " + connectHost + ":" + connectPort, ec);
  tuneSocket(sock);
  if (!proxy) return {};
  if (proxy->scheme == "http") {
    URLParts target;
    target.host = host;
    // host comes without its port, so a colon means an IPv6 literal, which the CONNECT target
    // needs in brackets.
    target.ipv6 = host.find(':') != std::string::npos;
    return httpConnect(steps, sock, *proxy, target.HostForURL() + ":" + port);
  }
  return socks5(steps, resolver, sock, *proxy, host, port);
}

}  // namespace vorta::net
