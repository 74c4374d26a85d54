#pragma once

// Two real peer sessions' worth of data-message traffic for tests and
// benchmarks of what talks in data messages: two nodes bound on loopback of
// the caller's network namespace (with a relay double they never need), one
// direct session between them, and on each side the bounded DataMsg channel
// a session's data sender feeds. Every message goes as the session sends it
// (service::send: JSON, or a binary frame for file, terminal and forward
// data), sealed, over UDP, and is decoded on the far side
// (client::decode_data).
//
//   rt::Runtime runtime;
//   std::optional<Host> host;                    // declared first: the link ends before it
//   std::optional<Viewer> viewer;
//   quillory_testing::SessionLink link(runtime);
//   viewer.emplace(link.a_sender());
//   host.emplace(link.b_sender());
//   link.start([&](wire::DataMsg m) { viewer->on_msg(std::move(m)); },
//              [&](wire::DataMsg m) { host->on_msg(std::move(m)); });
//   link.send_raw(SessionLink::Side::A, bytes);  // a plain sealed datagram, for anchors
//
// Throws std::runtime_error when the nodes or the session cannot be set up.
// Thread-safety: as LossyLink; destroy the link outside the runtime.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/rt/channel.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "core/connection/session.h"
#include "core/service/data_msg.h"

namespace quillory_testing {

class SessionLink {
 public:
  using Deliver = std::function<void(quillory_core::service::wire::DataMsg msg)>;
  // Raw payloads that are no data message (send_raw's), by side.
  using DeliverRaw = std::function<void(std::vector<std::uint8_t> payload)>;
  enum class Side : std::uint8_t { A, B };

  explicit SessionLink(quillory_base::rt::Runtime& runtime, std::size_t capacity = 1024);
  ~SessionLink();
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> sender(Side side) const;
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> a_sender() const { return sender(Side::A); }
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> b_sender() const { return sender(Side::B); }

  // Starts carrying: what reaches side a goes to `to_a`, what reaches b to
  // `to_b`; payloads that do not decode as data go to the raw callbacks when
  // given. Once.
  void start(Deliver to_a, Deliver to_b, DeliverRaw raw_to_a = {}, DeliverRaw raw_to_b = {});
  // Sends `payload` as it is from `from` (sealed by the session, not framed).
  boost::asio::awaitable<bool> send_raw(Side from, std::vector<std::uint8_t> payload);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  quillory_base::rt::Runtime& runtime_;
  quillory_base::rt::Sender<quillory_core::service::wire::DataMsg> senders_[2];
  std::vector<quillory_base::rt::Task<void>> tasks_;
};

}  // namespace quillory_testing
