// A cloud that keeps the connection open but stops reading must not hold a writer for good:
// the write ends once the peer has taken nothing for the write timeout, and so does the read.
// A peer that reads slowly keeps the write going however long it takes.
// Linux only: the stall is seen through the bytes the peer acknowledged (TCP_INFO), which the
// Windows build cannot ask for; there a write is bounded by its own time limit.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/ws_client.h"

namespace vorta::net {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A WebSocket server on 127.0.0.1 for one connection: after the handshake it reads chunkBytes
// of the message every pause, or nothing at all when chunkBytes is 0.
class LazyServer {
 public:
  LazyServer(std::size_t chunkBytes, Clock::duration pause) : chunk_(chunkBytes), pause_(pause) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The client goes first (declared after the server), which ends a read in progress.
  ~LazyServer() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }
  std::size_t Read() const { return read_.load(); }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(ioc_);
    acceptor_.accept(s, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.read_message_max(0);
    ws.accept(ec);
    if (ec) return;
    std::vector<char> buf(chunk_ ? chunk_ : 1);
    while (!stop_) {
      std::this_thread::sleep_for(pause_);
      if (chunk_ == 0) continue;
      auto n = ws.read_some(asio::buffer(buf), ec);
      if (ec) return;
      read_ += n;
    }
  }

  std::size_t chunk_;
  Clock::duration pause_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> read_{0};
};

TEST(WsWriteStall, APeerThatStopsReadingEndsTheWriteAndTheReadSoon) {
  LazyServer server(0, 10ms);
  auto conn = WsDial(Context::Background(), server.URL(), {.WriteTimeout = 200ms});
  ASSERT_TRUE(conn.has_value()) << conn.error().err.Message();
  auto read = std::async(std::launch::async, [&] { return (*conn)->Read(); });
  const std::string big(48u << 20, 'x');  // far more than the socket buffers hold
  const auto t0 = Clock::now();
  auto w = (*conn)->WriteText(big);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(w.has_error());
  EXPECT_EQ(w.error().Message(), "write stalled: the peer took nothing for 200ms");
  EXPECT_LT(took, 10s);
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  auto r = read.get();
  ASSERT_TRUE(r.has_error());
  EXPECT_EQ(r.error().Message(), "write stalled: the peer took nothing for 200ms");
  // What was queued behind the stuck write fails at once too.
  EXPECT_TRUE((*conn)->WriteText("small").has_error());
}

TEST(WsWriteStall, ASlowReaderKeepsTheWriteGoing) {
  LazyServer server(512u << 10, 20ms);  // about 25 MB/s, in bursts
  auto conn = WsDial(Context::Background(), server.URL(), {.WriteTimeout = 500ms});
  ASSERT_TRUE(conn.has_value()) << conn.error().err.Message();
  const std::string big(32u << 20, 'x');
  auto w = (*conn)->WriteText(big);
  EXPECT_FALSE(w.has_error()) << w.error().Message();
}

}  // namespace
}  // namespace vorta::net
