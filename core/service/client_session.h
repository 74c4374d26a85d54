#pragma once

// The viewer's operations on an established session, beside the frame
// decoders of client.h: start or change the stream, keep the session alive,
// send data messages, say goodbye, and ask the host for its capabilities.
//
//   auto sent = co_await client::request_stream(t, req);   // req stays the caller's
//   auto caps = co_await client::query_stream_caps(t);     // empty caps when no answer
//   if (!caps) return caps.error();                        // only a failed send
//
// The helpers keep no state. query_stream_caps consumes what arrives while it
// waits, so it must be the session's only receiver: run it after the
// password step and before the session's receive loop starts. Sends may run
// concurrently from any task. The Transport must outlive each operation.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/rt/clock.h"
#include "base/rt/recv_within.h"
#include "core/service/dec.h"
#include "core/service/message.h"
#include "core/service/transport.h"

namespace quillory_core::service::client {

// How long a query waits for each payload: a host that is up answers in
// well under a second; a silent one costs the viewer no more than this.
inline constexpr std::chrono::seconds kQueryReplyWait{3};
// Payloads a query reads before giving up: bounds the time a host that talks
// but never answers can hold the viewer (16 × 3 s).
inline constexpr std::size_t kQueryReplyMaxPayloads = 16;

// Sends StartStream with `req` (not copied; the caller keeps it for later
// change requests). The send result.
boost::asio::awaitable<SendResult> request_stream(Transport& t, const wire::StreamReq& req);
// Sends Ping.
boost::asio::awaitable<SendResult> send_keepalive(Transport& t);
// Sends Data with `data` (not copied); file chunks, terminal and port-forward
// data go as binary frames.
boost::asio::awaitable<SendResult> send_data(Transport& t, const wire::DataMsg& data);
// Sends Bye.
boost::asio::awaitable<SendResult> send_bye(Transport& t);
// Sends QueryWindows. The host's answer, Windows, comes to the session's
// receive loop (client::decode_host_frame gives its list).
boost::asio::awaitable<SendResult> send_window_query(Transport& t);

// Sends `query`, then reads up to kQueryReplyMaxPayloads payloads, each within
// kQueryReplyWait on `clock`, until `select` recognises one and returns its
// reply. Payloads it does not recognise, binary frames and undecodable ones
// are discarded. A time-out, an ended session or running out of payloads
// gives Reply{}; only a failed send of the query is an error, returned as is.
template <class Reply>
boost::asio::awaitable<std::expected<Reply, ConnError>> query_reply(Transport& t, Frame query,
                                                                    std::optional<Reply> (*select)(Message&),
                                                                    quillory_base::rt::Clock& clock) {
  const auto sent = co_await t.send(std::move(query));
  if (!sent) co_return std::unexpected(sent.error());
  for (std::size_t round = 0; round < kQueryReplyMaxPayloads; ++round) {
    auto got = co_await quillory_base::rt::recv_within(clock, kQueryReplyWait, t);
    if (!got || !*got) break;
    auto m = dec(**got);
    if (!m) continue;
    auto reply = select(*m);
    if (reply) co_return std::move(*reply);
  }
  co_return Reply{};
}

// Sends QueryStreamCaps and returns the host's StreamCaps (query_reply with a
// selector that accepts only StreamCaps): empty capabilities when none comes.
boost::asio::awaitable<std::expected<wire::StreamCaps, ConnError>> query_stream_caps(
    Transport& t, quillory_base::rt::Clock& clock = quillory_base::rt::system_clock());

}  // namespace quillory_core::service::client
