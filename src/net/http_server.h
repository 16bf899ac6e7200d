#pragma once
// The HTTP/1.1 server of the local API, plain or over TLS (1.2 at least), on Boost.Beast.
//
// A request is handled in two steps. When its head (request line and headers) has arrived, the
// Router decides: answer at once without reading the body (refusals such as 401, 404, 405), or
// read the body (up to a limit) and run a handler, either on an I/O thread (quick work that never
// waits) or on the bounded worker pool (work that waits on the network or the disk), so that a
// slow handler never holds up other connections.
//
// Slow and idle clients are bounded: the head must arrive within the header time-out, the whole
// request within the read time-out, the answer must be written within the write time-out after
// the head (this also bounds the handler), and a kept-alive connection may stay idle for the idle
// time-out. At most `maxConnections` connections are open at once; when a new one arrives at the
// cap, the oldest connection that has not yet sent a whole request head (idle keep-alive, a
// client still sending its headers, a TLS handshake) is closed to make room, and only when there
// is none is the new connection refused. A flood of idle or slow connections therefore never
// locks out a till that sends its request promptly, and memory stays bounded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace vorta::net {

struct ServerRequest {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target without its query
  HttpHeaders headers;  // names as sent; values without the white space around them
  std::string remoteAddr;
  // The body, read only when the router asks for a handler; at most the server's body limit.
  std::string body;
  bool bodyTooLarge = false;  // the body was longer than the limit (and was not read whole)
  // Ends when the client goes away while the handler runs, when the answer can no longer be
  // written in time, or when the server closes the connection at shutdown.
  Ctx ctx;

  // First value of the header (name in any letter case); empty when absent.
  std::string Header(std::string_view name) const;
  // The same value as the client sent it: only the white space after the colon removed, so a
  // value sent with trailing spaces keeps them (the usual parsing drops them).
  std::string RawHeader(std::string_view name) const;

  std::string rawHead;  // the request line and headers exactly as received
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
};

// The plain error answer: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the
// text and a line break.
ServerResponse PlainTextAnswer(int status, std::string_view text);

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

// What the server does with a request once its head has arrived.
struct Dispatch {
  enum class Where { IOThread, Worker };

  // The answer sent when there is no handler; the body is then not read.
  ServerResponse answer;
  ServerHandler handler;
  Where where = Where::IOThread;

  static Dispatch Answer(ServerResponse r) { return Dispatch{std::move(r), nullptr, Where::IOThread}; }
  static Dispatch Run(ServerHandler h, Where where) { return Dispatch{{}, std::move(h), where}; }
};

using Router = std::function<Dispatch(const ServerRequest& head)>;

// A certificate and its private key for the TLS listener: DER certificate, and the key as
// SEC 1 or PKCS #8 DER.
struct ServerCertificate {
  std::string certDER;
  std::string keyDER;
};

struct HttpServerOptions {
  // "host:port", "[v6]:port" or ":port" (every interface); port 0 picks a free one.
  std::string addr;
  std::optional<ServerCertificate> tls;  // HTTPS when set

  Clock::duration readHeaderTimeout = std::chrono::seconds(10);
  Clock::duration readTimeout = std::chrono::seconds(30);
  Clock::duration writeTimeout = std::chrono::seconds(30);
  Clock::duration idleTimeout = std::chrono::seconds(60);

  // A shop has a handful of cash desks with a connection or two each; 256 leaves an order of
  // magnitude of room and keeps the worst case (every slot in a TLS handshake) to a few MB.
  std::size_t maxConnections = 256;
  std::size_t bodyLimit = 1u << 20;
  std::size_t headerLimit = 16u << 10;
  int ioThreads = 2;
  std::size_t workers = 16;
};

class HttpServer {
 public:
  // Binds the address and starts serving. Errors: "listen tcp <addr>: <cause>" (for example
  // "bind: address already in use"), "tls: <cause>" for a certificate or key that cannot be used.
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions opts, Router router);

  ~HttpServer();  // Shutdown with no grace, when not done before
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address actually bound ("127.0.0.1:49152").
  std::string LocalAddr() const;
  // Connections open now.
  std::size_t Connections() const;

  // Stops accepting, closes idle connections at once, lets requests in progress finish (their
  // connections close after the answer) until `grace` has passed, then closes the rest and ends
  // their requests' contexts. Returns when every I/O and worker thread has ended.
  void Shutdown(Clock::duration grace);

  class Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorta::net
