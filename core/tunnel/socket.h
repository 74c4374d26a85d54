#pragma once

// One session of the tunnel multiplexer over an open tunnel socket (the
// WebSocket to the account server's "/v1/tunnel"), as the app and the
// service both run it: each binary message is one multiplexer frame, the
// multiplexer's frames go out one per binary message (control frames
// first), and the streams the server opens go to the owner's handler.
//
//   auto [mux, outbox] = mux::Mux::create(ex, clock, /*accept=*/true, mux::kCarrierMaxStreams);
//   std::string end = co_await socket::serve(ws, mux, outbox, {.silence = 70s}, clock,
//                                            [&](mux::Incoming in) { spawn a carry task });
//   mux.close();
//
// The session ends with its reason: "the server closed it" (a close message
// or the end of the socket), "no frame from the server for <silence> s"
// (nothing at all arrived, not even a ping or a pong), "the streams stopped"
// (both queues closed), a read or send error's text, or the reason of the
// first `also` that ends. Text messages are ignored; pings are answered by
// the WebSocket layer.
//
// Thread-safety: the socket, the mux and the outbox belong to the awaiting
// task for the session; the handler runs on it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/net/websocket.h"
#include "base/rt/clock.h"
#include "base/short_names.h"
#include "proto/tunnel/mux.h"

namespace quillory_core::tunnel::socket {

namespace mux = quillory_proto::tunnel::mux;

struct Options {
  // A socket on which nothing arrived for this long is dead.
  std::chrono::seconds silence{70};
  // A ping goes out when the session starts and this often after; none: the
  // server's own traffic and pings keep the session.
  std::optional<std::chrono::seconds> ping_every{};
};

using OnIncoming = std::function<void(mux::Incoming)>;

boost::asio::awaitable<std::string> serve(ws::Connection& socket, mux::Mux& mux, mux::Outbox& outbox,
                                          Options options, rt::Clock& clock, OnIncoming on_incoming,
                                          std::vector<boost::asio::awaitable<std::string>> also = {});

}  // namespace quillory_core::tunnel::socket
