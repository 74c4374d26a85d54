#include "base/net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/net/http.h"
#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/account/test_ca.h"

namespace {

using namespace quillory_base::short_names;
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

// ---- the client side

std::string url_of(std::uint16_t port, const std::string& target, bool tls = false) {
  return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + target;
}

TEST_F(WebSocketServer, TheClientOpensExchangesAndCloses) {
  http::Client client({.user_agent = "Quillory/test"});
  auto conn = runtime.block_on(ws::open(client, url_of(port, "/ok"), {{"Origin", "app://x"}}));
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(runtime.block_on(conn->send_text("hello")));
  auto m = runtime.block_on(conn->read());
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->data, "text:hello");
  ASSERT_TRUE(runtime.block_on(conn->ping()));
  const std::string bytes(3000, '\x01');
  ASSERT_TRUE(runtime.block_on(conn->send_binary(std::as_bytes(std::span(bytes)))));
  m = runtime.block_on(conn->read());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "bin:" + bytes);
  // The close is answered and the server's read ends.
  (void)runtime.block_on(conn->close());
  EXPECT_EQ(next_end(), "closed");
}

TEST_F(WebSocketServer, ARefusedUpgradeGivesTheStatus) {
  http::Client client;
  auto conn = runtime.block_on(ws::open(client, url_of(port, "/ok")));  // no Origin: 403
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().status, 403);
  EXPECT_FALSE(conn.error().bad_accept);
  EXPECT_EQ(conn.error().text, "the server answered 403");
  auto refused = runtime.block_on(ws::open(client, "http://127.0.0.1:1/ok"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().status);
  EXPECT_EQ(refused.error().text, "connection refused");
}

// A server that switches protocols with a wrong accept value, or never answers.
asio::awaitable<void> answer_badly(ws::Listener listener, bool silent) {
  auto socket = co_await listener.accept();
  if (!socket) co_return;
  beast::tcp_stream stream(std::move(*socket));
  beast::flat_buffer buffer;
  beast::http::request<beast::http::empty_body> req;
  auto [ec, n] = co_await beast::http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (silent) {
    asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
    (void)co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  beast::http::response<beast::http::empty_body> res(beast::http::status::switching_protocols, 11);
  res.set(beast::http::field::upgrade, "websocket");
  res.set(beast::http::field::connection, "upgrade");
  res.set(beast::http::field::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455's example
  (void)co_await beast::http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
}

TEST(WebSocketClient, ABadAcceptKeyOrASilentServerFails) {
  rt::Runtime runtime{{.worker_threads = 2}};
  http::Client client;
  for (bool silent : {false, true}) {
    auto l = ws::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error();
    const auto port = l->port();
    auto server = rt::spawn(runtime, answer_badly(std::move(*l), silent), "bad-ws");
    auto conn = runtime.block_on(ws::open(client, url_of(port, "/link"), {}, std::chrono::milliseconds(300)));
    ASSERT_FALSE(conn);
    EXPECT_FALSE(conn.error().status);
    EXPECT_EQ(conn.error().bad_accept, !silent);
    EXPECT_EQ(conn.error().text, silent ? "timed out" : "bad WebSocket accept key");
  }
}

// One echo connection of WebSocket over TLS with a certificate of the test CA.
asio::awaitable<void> echo_over_tls(ws::Listener listener, asio::ssl::context& ctx, rt::Sender<std::string> seen) {
  auto socket = co_await listener.accept();
  if (!socket) co_return;
  beast::websocket::stream<asio::ssl::stream<tcp::socket>> wss(std::move(*socket), ctx);
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto [hec] = co_await wss.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return;
  beast::websocket::request_type req;
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await beast::http::async_read(wss.next_layer(), buffer, req, kTuple);
  if (rec) co_return;
  (void)co_await seen.send(std::string(req[beast::http::field::authorization]));
  auto [aec] = co_await wss.async_accept(req, kTuple);
  if (aec) co_return;
  beast::flat_buffer message;
  auto [ec, n] = co_await wss.async_read(message, kTuple);
  if (ec) co_return;
  wss.text(true);
  (void)co_await wss.async_write(asio::buffer("echo:" + beast::buffers_to_string(message.data())), kTuple);
  (void)co_await wss.async_read(message, kTuple);  // until the client closes
}

TEST(WebSocketClient, OpensOverTlsWithTheClientsPolicy) {
  auto ca = quillory_testing::account::trust_process_ca();
  ASSERT_TRUE(ca) << ca.error();
  auto issued = (*ca)->issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(issued) << issued.error();
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(issued->cert_pem));
  ctx.use_private_key(asio::buffer(issued->key_pem), asio::ssl::context::pem);
  rt::Runtime runtime{{.worker_threads = 2}};
  auto l = ws::Listener::bind(runtime.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error();
  const auto port = l->port();
  auto [tx, rx] = rt::Channel<std::string>::unbounded();
  auto server = rt::spawn(runtime, echo_over_tls(std::move(*l), ctx, std::move(tx)), "wss");
  http::Client client;  // built after the CA is trusted
  auto conn = runtime.block_on(
      ws::open(client, url_of(port, "/v1/link", true), {{"Authorization", "Bearer t", /*sensitive=*/true}}));
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(runtime.block_on(rx.recv()), "Bearer t");
  ASSERT_TRUE(runtime.block_on(conn->send_text("over tls")));
  auto m = runtime.block_on(conn->read());
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "echo:over tls");
  (void)runtime.block_on(conn->close());
  (void)runtime.block_on(server.join());
}

}  // namespace
