#pragma once

// WebSocket on the async runtime. The server side: a TCP listener, an
// upgrade that the caller admits or refuses from the request line and
// headers before anything is answered, and a connection that sends binary
// messages and reads the peer's messages. The client side: open() upgrades a
// GET on an http or https URL through an http::Client (its TLS policy and
// User-Agent), and gives the same kind of connection.
//
//   namespace ws = quillory_base::net::websocket;
//   auto listener = ws::Listener::bind(ex, "127.0.0.1", 0);        // port() tells the port
//   auto socket = co_await listener->accept();                       // TCP only
//   auto conn = co_await ws::handshake(std::move(*socket), [](const ws::UpgradeRequest& r) {
//     return r.target == "/abc" && r.origin == "quillory-app://localhost";
//   });
//   if (conn) co_await conn->send_binary(bytes);
//
//   auto link = co_await ws::open(client, "https://account.example/v1/link",
//                                 {{"Authorization", "Bearer " + token, /*sensitive=*/true}});
//   if (!link && link.error().status == 401) …      // the server refused the upgrade
//   co_await link->send_text(R"({"type":"result"})");
//
// A refused or malformed upgrade is answered with a plain HTTP error (403
// Forbidden, or 400 Bad Request for a request that is not a WebSocket
// upgrade) and the connection is closed: the page learns nothing but the
// status. Pings are answered and a close from the peer is acknowledged
// without the caller's help. A client connection has no timeouts of its own:
// its owner pings and watches for silence as its protocol asks.
//
// Thread-safety: a Connection belongs to one task; at most one read and one
// write may be in flight at a time, from that task (for example both halves
// of an `||`). A Listener belongs to one task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/net/http.h"

namespace quillory_base::net::websocket {

// What an upgrade request asks for: its request target ("/path?query",
// unchanged) and its Origin header, if it sent one.
struct UpgradeRequest {
  std::string target;
  std::optional<std::string> origin;
};

// Decides whether an upgrade may proceed. Runs on the handshaking task.
using Admit = std::function<bool(const UpgradeRequest&)>;

// Why a handshake, read or write ended. `closed` is true when the peer closed
// the stream (a close message or the end of the TCP stream).
struct Error {
  std::string text;
  bool closed = false;
};

struct Message {
  bool binary = false;
  std::string data;
};

// How long a client may take to send its upgrade request and complete the
// handshake; a connection that says nothing is closed after it.
inline constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// Largest upgrade request head read.
inline constexpr std::size_t kMaxRequestHead = 8192;

// Why open() gave no connection.
struct OpenError {
  // The status of the server's answer when it was not 101 Switching Protocols.
  std::optional<std::uint16_t> status{};
  // The server switched protocols, but its Sec-WebSocket-Accept is missing or
  // does not match the key sent.
  bool bad_accept = false;
  // The connection (and for https the TLS handshake) was made: the upgrade
  // itself failed or ran out of time.
  bool connected = false;
  // "the server answered 404", "bad WebSocket accept key", or the transport's
  // description ("timed out", "connection refused", "TLS handshake failed: …").
  std::string text{};
};

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends `data` as one binary message (an empty one too).
  boost::asio::awaitable<std::expected<void, Error>> send_binary(std::span<const std::byte> data);
  // Sends `text` as one text message.
  boost::asio::awaitable<std::expected<void, Error>> send_text(std::string_view text);
  // Sends a ping with an empty payload.
  boost::asio::awaitable<std::expected<void, Error>> ping();
  // The peer's next text or binary message; pings and pongs are handled
  // underneath and never returned.
  boost::asio::awaitable<std::expected<Message, Error>> read();
  // Sends a close (normal closure) and waits for the peer's; a peer that
  // does not answer is left when its TCP stream ends.
  boost::asio::awaitable<std::expected<void, Error>> close();
  // Runs `seen` whenever a ping or a pong of the peer arrives (inside read(),
  // on the reading task), so that an owner watching for silence counts them.
  void on_control(std::function<void()> seen);
  // The largest message read() takes; a larger one fails the read (and the
  // connection) with "message too big" before it is held in memory.
  void set_read_limit(std::size_t bytes);

 private:
  friend boost::asio::awaitable<std::expected<Connection, Error>> handshake(boost::asio::ip::tcp::socket socket,
                                                                             Admit admit);
  friend boost::asio::awaitable<std::expected<Connection, OpenError>> open(const http::Client& client,
                                                                           std::string url,
                                                                           std::vector<http::Header> headers,
                                                                           std::chrono::milliseconds limit);
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How long open() waits for the connection, the TLS handshake and the
// server's answer to the upgrade, unless told otherwise.
inline constexpr auto kOpenLimit = std::chrono::seconds(20);

// Opens a WebSocket: GET `url` (http or https, through `client`'s TLS policy,
// with its User-Agent and `headers`) as an upgrade request with a fresh
// random key, and takes the connection over as the client side once the
// server answers 101 with the matching accept value. Fails within `limit`
// with an OpenError: the server's other status, a bad accept value, or the
// transport's description ("timed out" after `limit`).
boost::asio::awaitable<std::expected<Connection, OpenError>> open(const http::Client& client, std::string url,
                                                                  std::vector<http::Header> headers = {},
                                                                  std::chrono::milliseconds limit = kOpenLimit);

// Reads the upgrade request from `socket`, asks `admit`, and completes the
// WebSocket handshake. Fails (after answering 400 or 403 where the request
// could be read) when the request is not a WebSocket upgrade, `admit` refuses
// it, or the client is too slow or goes away.
boost::asio::awaitable<std::expected<Connection, Error>> handshake(boost::asio::ip::tcp::socket socket, Admit admit);

class Listener {
 public:
  // A TCP listener bound to `address` ("127.0.0.1") and `port` (0: any free
  // one). The reason on failure.
  static std::expected<Listener, std::string> bind(const boost::asio::any_io_executor& ex, std::string_view address,
                                                   std::uint16_t port);

  std::uint16_t port() const { return port_; }

  // The next TCP connection; the system's error when accepting fails (its
  // message() is the reason). Errors such as EMFILE, ENFILE or ECONNABORTED
  // leave the listener usable: the caller may accept again.
  boost::asio::awaitable<std::expected<boost::asio::ip::tcp::socket, std::error_code>> accept();

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor, std::uint16_t port)
      : acceptor_(std::move(acceptor)), port_(port) {}
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

}  // namespace quillory_base::net::websocket
