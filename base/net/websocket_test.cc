#include "base/net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = quillory_base::net::websocket;
namespace rt = quillory_base::rt;
using tcp = asio::ip::tcp;

// A server that admits target "/ok" from origin "app://x" and answers every
// message with "bin:" or "text:" and the payload, as one binary message;
// what ended each connection goes to `ends`.
asio::awaitable<void> serve(ws::Listener listener, rt::Sender<std::string> ends) {
  for (;;) {
    auto socket = co_await listener.accept();
    if (!socket) co_return;
    auto conn = co_await ws::handshake(std::move(*socket), [](const ws::UpgradeRequest& r) {
      return r.target == "/ok" && r.origin == std::optional<std::string>("app://x");
    });
    if (!conn) {
      (void)co_await ends.send("handshake: " + conn.error().text);
      continue;
    }
    for (;;) {
      auto m = co_await conn->read();
      if (!m) {
        (void)co_await ends.send(m.error().closed ? "closed" : "failed");
        break;
      }
      const std::string reply = (m->binary ? "bin:" : "text:") + m->data;
      auto sent = co_await conn->send_binary(std::as_bytes(std::span(reply)));
      if (!sent) break;
    }
  }
}

class WebSocketServer : public testing::Test {
 protected:
  void SetUp() override {
    auto l = ws::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error();
    port = l->port();
    auto [tx, rx] = rt::Channel<std::string>::unbounded();
    ends = std::move(rx);
    server = rt::spawn(runtime, serve(std::move(*l), std::move(tx)), "ws-server");
  }
  std::string next_end() { return runtime.block_on(ends.recv()).value_or("none"); }

  // A client socket connected to the server.
  tcp::socket connect() {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
  }

  rt::Runtime runtime{{.worker_threads = 2}};
  asio::io_context io;
  std::uint16_t port = 0;
  rt::Receiver<std::string> ends;
  rt::Task<void> server;
};

TEST_F(WebSocketServer, AdmittedPageExchangesMessagesAndItsCloseEndsTheRead) {
  beast::websocket::stream<tcp::socket> c(connect());
  c.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& r) { r.set(beast::http::field::origin, "app://x"); }));
  c.handshake("127.0.0.1", "/ok");
  beast::flat_buffer b;
  const std::vector<std::pair<bool, std::string>> sends{{true, std::string(1200, '\x7f')}, {true, ""}, {false, "hi"}};
  for (const auto& [binary, payload] : sends) {
    c.binary(binary);
    c.write(asio::buffer(payload));
    if (!binary) c.ping("p");  // answered underneath; the next read still gets the reply
    b.clear();
    c.read(b);
    EXPECT_TRUE(c.got_binary());
    EXPECT_EQ(beast::buffers_to_string(b.data()), (binary ? "bin:" : "text:") + payload);
  }
  c.close(beast::websocket::close_code::normal);
  EXPECT_EQ(next_end(), "closed");
}

struct RefusalCase {
  const char* name;
  std::string request;  // sent raw
  unsigned status;
};

TEST_F(WebSocketServer, RefusedOrMalformedUpgradesGetAPlainErrorBeforeAnyUpgrade) {
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nHost: 127.0.0.1\r\n";
  const std::vector<RefusalCase> cases{
      {"wrong target", "GET /no HTTP/1.1\r\nOrigin: app://x\r\n" + upgrade + "\r\n", 403},
      {"no origin", "GET /ok HTTP/1.1\r\n" + upgrade + "\r\n", 403},
      {"foreign origin", "GET /ok HTTP/1.1\r\nOrigin: https://evil.example\r\n" + upgrade + "\r\n", 403},
      {"plain request", "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: app://x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(c.request));
    beast::flat_buffer b;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(s, b, res);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_NE(next_end().find("handshake: "), std::string::npos) << c.name;
  }
}

TEST_F(WebSocketServer, CancellingTheServingTaskClosesItsConnections) {
  beast::websocket::stream<tcp::socket> c(connect());
  c.set_option(beast::websocket::stream_base::decorator(
      [](beast::websocket::request_type& r) { r.set(beast::http::field::origin, "app://x"); }));
  c.handshake("127.0.0.1", "/ok");
  EXPECT_EQ(runtime.block_on(server.stop()), std::unexpected(rt::TaskError::Cancelled));
  beast::flat_buffer b;
  boost::system::error_code ec;
  c.read(b, ec);
  EXPECT_TRUE(ec) << "the connection outlived its task";
  tcp::socket again(io);
  again.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

}  // namespace
