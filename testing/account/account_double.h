#pragma once

// A stand-in for the account server in tests: an HTTP/1.1 server (plain, or
// HTTPS with a certificate of the process's test CA, see test_ca.h) on a
// loopback port of the test's own network namespace, answering from a table
// of routes. Each group of endpoints lives in a file of its own
// (`*_routes.h/.cc` beside this one, picked up by the CMake glob) that adds
// its routes to a double and hands the test a control object for that
// group's state:
//
//   auto account = quillory_testing::account::AccountDouble::start();
//   auto relay = quillory_testing::account::install_relay_routes(**account, {.address = "127.0.0.1:21116"});
//   (*account)->route("GET", "/v1/devices/{}", [](const Request& r) {
//     return Reply::json({{"id", r.params[0]}});
//   });
//   setenv("QUILLORY_ACCOUNT_SERVER", (*account)->url().c_str(), 1);
//   ...
//   EXPECT_EQ((*account)->count("POST", "/v1/relay/guest"), 1u);
//
// A pattern is a path whose segments are literal or "{}" (one segment,
// handed to the handler in `params`); the query is not part of it. A later
// route with the same method and pattern replaces the earlier one. A request
// that no route takes gets 404 {"detail": "no route"}. Every request is
// recorded (also unrouted ones) before its handler runs.
//
// A reply can misbehave the way a server or a proxy in front of it does: any
// status with any body (empty, text, HTML), a redirect, an answer that waits,
// a body cut short after its head announced the whole length, or no answer
// at all (Reply::never):
//
//   auto tls = AccountDouble::start({.https = true});           // url() is "https://127.0.0.1:<port>"
//   (*tls)->route("GET", "/v1/x", [](const Request&) { return Reply::html("<h1>502</h1>", 502); });
//   (*tls)->route("GET", "/v1/y", [](const Request&) { return Reply::json({{"a", 1}}).cut_short(); });
//   (*tls)->route("GET", "/v1/z", [](const Request&) { return Reply::redirect("https://elsewhere/"); });
//
// Thread-safety: one thread accepts, one thread serves each connection;
// handlers run on those threads, so a handler that shares state with the
// test guards it. Every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/json/json.h"
#include "base/short_names.h"
#include "testing/account/test_ca.h"

namespace quillory_testing::account {

struct Request {
  std::string method;                          // "GET", "POST", …
  std::string target;                          // path and query as sent
  std::string path;                            // without the query
  std::string query;                           // without the "?"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::vector<std::string> params;             // the segments matched by "{}", as sent
  std::string server_name;                     // the TLS server name (SNI) the client sent; empty: none
  std::vector<std::size_t> chunks;             // sizes of a chunked body's chunks as sent; empty: not chunked

  // The body as JSON, or none when it is empty or does not parse.
  std::optional<json::Value> json() const;
  // The credential of "Authorization: Bearer <token>", or none.
  std::optional<std::string> bearer() const;
  // params[i] percent-decoded (as sent when it is not valid percent-encoding).
  std::string param(std::size_t i) const;
  // A bearer credential that is `session_token`, or any one when that is empty.
  bool bears(std::string_view session_token) const;
  // The value of one query parameter (not percent-decoded), or none.
  std::optional<std::string> query_param(std::string_view name) const;
};

// The server's side of a WebSocket that a route accepted (Reply::upgrade),
// for the route's session, which runs on the connection's thread. Pings of
// the client are answered while read() waits.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Sends one text message; false once the connection is gone.
  virtual bool send(const std::string& text) = 0;
  // Sends one binary message; false once the connection is gone.
  virtual bool send_binary(const std::string& bytes) = 0;
  // The next text or binary message; none once the client closed or the
  // connection failed.
  virtual std::optional<std::string> read() = 0;
  // A normal close from the server.
  virtual void close() = 0;
  // The client's pings seen so far (while reading).
  virtual std::size_t pings() const = 0;
  // Neither reads nor sends until the double stops: a server gone silent,
  // that does not even answer pings.
  virtual void hold() = 0;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";  // none is sent for an empty body
  std::vector<std::pair<std::string, std::string>> headers{};  // further headers, in order
  // Never answer: the connection stays open until the double stops.
  bool hang = false;
  // Wait this long before answering (the double's stop ends the wait).
  std::chrono::milliseconds delay{0};
  // Send the head (announcing the whole body's length) and half of the body,
  // then close the connection.
  bool cut = false;
  // Send a body of this many bytes (streamed_bytes from 0) written piece
  // by piece as it goes, never held whole; with its length announced, or
  // chunked (`chunked`). `body` is then ignored. The connection closes after it.
  std::optional<std::uint64_t> streamed{};
  bool chunked = false;
  // With `streamed`: after this many bytes of the body, hold the connection
  // (`stall`, until the double stops) or close it.
  std::optional<std::uint64_t> stop_after{};
  bool stall = false;
  // Accept a WebSocket upgrade and run this session on it; the connection
  // closes when it returns.
  std::function<void(WsPeer&)> websocket{};
  // Answer a WebSocket upgrade with 101 but an accept key that differs in
  // one character from the right one, then close at once.
  bool bad_accept = false;
  // Hand the request, as it came, and the rest of the connection to a server
  // on this loopback port (a WebSocket server of the test's runtime); bytes
  // pass both ways until either side ends.
  std::uint16_t relay_port = 0;

  static Reply json(const json::Value& body, unsigned status = 200);
  // {"detail": text} with the status.
  static Reply error(unsigned status, std::string_view detail);
  static Reply text(std::string body, unsigned status = 200, std::string content_type = "text/plain");
  static Reply html(std::string body, unsigned status = 200);
  // No body at all (and no content type).
  static Reply empty(unsigned status = 204);
  // A redirect to `location` with an empty body.
  static Reply redirect(std::string location, unsigned status = 302);
  static Reply never();
  static Reply upgrade(std::function<void(WsPeer&)> session);
  static Reply wrong_accept();
  static Reply relay(std::uint16_t port);
  // A streamed body of `size` bytes (see `streamed`).
  static Reply stream(std::uint64_t size, unsigned status = 200, std::string content_type = "application/octet-stream");

  Reply delayed(std::chrono::milliseconds by) &&;
  Reply cut_short() &&;
  // A streamed body sent chunked instead of with its length.
  Reply chunked_body() &&;
  // A streamed body that stops after `bytes` of it: held open, or closed.
  Reply stalls_after(std::uint64_t bytes) &&;
  Reply cut_after(std::uint64_t bytes) &&;
};

// Bytes `offset` to `offset + n` of every streamed body: a pattern of period
// 251 (a prime, so that a piece lost or repeated anywhere shows).
std::string streamed_bytes(std::uint64_t offset, std::size_t n);

using Handler = std::function<Reply(const Request&)>;

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  // The IPv4 address to listen on: loopback, or an address of the test's
  // own namespaces for doubles that hosts in other namespaces reach.
  std::string address = "127.0.0.1";
  // Serve HTTPS: with `certificate` when given, else with one that the
  // process's test CA issues for `address` and "localhost".
  bool https = false;
  std::optional<Issued> certificate{};
  // The largest request body read; a longer one ends the connection.
  std::size_t max_request_body = 1024 * 1024;
};

class AccountDouble {
 public:
  static std::expected<std::unique_ptr<AccountDouble>, std::string> start(Options options = {});
  ~AccountDouble();
  AccountDouble(const AccountDouble&) = delete;
  AccountDouble& operator=(const AccountDouble&) = delete;

  // "http://<address>:<port>" (or https), the server address the app is given.
  std::string url() const;
  std::uint16_t port() const { return port_; }

  void route(std::string method, std::string pattern, Handler handler);
  // The handler routed now for this method and pattern, or an empty one: a
  // group that shares a pattern with another hands it what is not its own.
  Handler routed(const std::string& method, const std::string& pattern) const;
  // Drops the route; later requests to it get 404.
  void unroute(const std::string& method, const std::string& pattern);
  // Connections from now on are served with this certificate (HTTPS only);
  // those already open keep theirs.
  std::expected<void, std::string> set_certificate(const Issued& certificate);
  // Every request that follows hangs (true) or is served again (false).
  void set_hang_all(bool on);

  std::vector<Request> requests() const;
  // Requests with this method and exact path so far.
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits (real time) until `pred(requests())` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Request>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  struct Impl;

  explicit AccountDouble(std::unique_ptr<Impl> impl, std::string address, std::uint16_t port);
  void accept_loop();
  void serve(std::shared_ptr<void> socket);
  template <class Stream>
  void serve_requests(Stream& stream, const std::string& server_name);
  template <class Stream>
  void serve_streamed(Stream& stream, unsigned version, const Reply& reply);
  template <class Stream, class Head>
  void serve_websocket(Stream& stream, const Head& request, const Reply& reply);
  template <class Stream, class Head>
  void serve_relay(Stream& stream, boost::beast::flat_buffer& buffered, const Head& request, std::uint16_t port);
  // Blocks until the double stops.
  void wait_stopping();
  // Waits `delay`; false when the double stops meanwhile.
  bool wait_unless_stopping(std::chrono::milliseconds delay);
  Reply dispatch(Request& request);

  std::unique_ptr<Impl> impl_;
  std::string address_;
  std::uint16_t port_ = 0;
  bool https_ = false;
  std::size_t max_request_body_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool hang_all_ = false;
  std::vector<Route> routes_;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quillory_testing::account
