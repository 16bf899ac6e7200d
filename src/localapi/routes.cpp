/*
 * Holds the route table and turns each request head into either an immediate answer or a handler
 * to run on a chosen thread. registerRoutes fills the Mux, whose call operator then searches it
 * for every request.
 */
#include "localapi/routes.h"

#include "localapi/json_io.h"

namespace vorta::localapi {

// Nothing locks the table, so routes must be added before requests are dispatched.
void Server::Mux::Handle(std::string path, std::string method, Where where, Fn fn) {
  routes_.push_back({std::move(path), std::move(method), where, std::move(fn)});
}

// The first route with the path decides, so a second entry for the same path would never be
// reached. A GET for /local/v1/keg-tap finds the POST route and gets 405 with "Allow: POST".
net::Dispatch Server::Mux::operator()(const Request& head) const {
  for (const auto& route : routes_) {
    if (route.path != head.path) continue;
    if (route.method != head.method) {
      Response w;
      writeError(w, 405, "method not allowed");
      w.SetHeader("Allow", route.method);
      return net::Dispatch::Answer(std::move(w));
    }
    // Swaps the argument order for the handler and copies fn, so the task does not depend on the
    // table entry.
    return net::Dispatch::Run([fn = route.fn](const Request& r, Response& w) { fn(w, r); }, route.where);
  }
  return net::Dispatch::Answer(net::PlainTextAnswer(404, "404 page not found"));
}

// Handlers that wait on the network or write files run on the worker pool; the others are quick
// reads of memory and run on the I/O thread.
void Server::registerRoutes(Mux& mux) const {
  using W = Mux::Where;
  // The bound handlers keep a bare this, so the Server must outlive them.
  auto bind = [this](void (Server::*h)(Response&, const Request&) const) {
    return [this, h](Response& w, const Request& r) { (this->*h)(w, r); };
  };
  mux.Handle("/local/v1/entitlements", "GET", W::IOThread, bind(&Server::handleEntitlements));
  mux.Handle("/local/v1/vskrytie-capture", "POST", W::Worker, bind(&Server::handleVskrytieCapture));
  mux.Handle("/local/v1/catalog", "GET", W::IOThread, bind(&Server::handleCatalog));
  mux.Handle("/local/v1/gtin-attribution", "POST", W::IOThread, bind(&Server::handleGtinAttribution));
  // The ladder blocks its thread while waiting for the checks, which would stall the I/O thread.
  mux.Handle("/local/v1/codes-check", "POST", W::Worker, bind(&Server::handleCodesCheck));
  mux.Handle("/local/v1/lmchz-check", "POST", W::Worker, bind(&Server::handleLmchzCheck));
  mux.Handle("/local/v1/deduction-notify", "POST", W::Worker, bind(&Server::handleDeductionNotify));
  mux.Handle("/local/v1/chz-sold", "POST", W::Worker, bind(&Server::handleChzSold));
  mux.Handle("/local/v1/chz-returned", "POST", W::Worker, bind(&Server::handleChzReturned));
  mux.Handle("/local/v1/keg-tap", "POST", W::Worker, bind(&Server::handleKegTap));
  mux.Handle("/local/v1/keg-pour-notify", "POST", W::Worker, bind(&Server::handleKegPourNotify));
  mux.Handle("/local/v1/kegs", "GET", W::IOThread, bind(&Server::handleKegs));
}

}  // namespace vorta::localapi
