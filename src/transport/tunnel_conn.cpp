/*
 * Adapts the WebSocket client to the tunnel's connection interface: a successful dial is wrapped
 * in an object that owns the socket and forwards reads, writes and closing to it.
 */
#include "transport/tunnel_conn.h"

namespace vorta::transport {

namespace {

class WsTunnelConn final : public TunnelConn {
 public:
  explicit WsTunnelConn(std::unique_ptr<net::WsConn> ws) : ws_(std::move(ws)) {}

  Result<std::string> Read() override {
    auto m = ws_->Read();
    if (m.has_error()) return m.error();
    return std::move(m->data);
  }

  Result<void> WriteText(std::span<const std::string_view> pieces) override { return ws_->WriteText(pieces); }
  // Overrides the base's default, which would hold the caller in WriteText; keep travels along
  // because the pieces are only views.
  void WriteTextAsync(std::span<const std::string_view> pieces, std::shared_ptr<const void> keep,
                      net::WsConn::WriteDone done) override {
    ws_->WriteTextAsync(pieces, std::move(keep), std::move(done));
  }

  void Close() override { ws_->Abort(); }

 private:
  std::unique_ptr<net::WsConn> ws_;
};

}  // namespace

TunnelDialResult DialWebSocket(const Ctx& ctx, const std::string& url, const net::WsDialOptions& opts) {
  auto r = net::WsDial(ctx, url, opts);
  if (r.has_error()) return r.error();
  // The result holds the base pointer, so the conversion is spelled out.
  return std::unique_ptr<TunnelConn>(std::make_unique<WsTunnelConn>(std::move(*r)));
}

}  // namespace vorta::transport
