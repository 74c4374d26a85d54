#pragma once

// Shared set-up of the connection tests: a runtime, a manual clock, a relay
// double and nodes bound on loopback.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "testing/eventually.h"
#include "testing/relay/relay_double.h"

namespace quillory_core::connection::test_support {

namespace relay = quillory_testing::relay;
using node::Node;
using node::RelayCreds;
using Endpoint = boost::asio::ip::udp::endpoint;

inline Endpoint loopback(std::uint16_t port = 0) { return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port); }

struct Harness {
  rt::Runtime runtime{{.worker_threads = 2, .name = "conn"}};
  rt::ManualClock clock;
  std::unique_ptr<relay::RelayDouble> relay;

  explicit Harness(relay::RelayOptions options = {}) {
    auto r = relay::RelayDouble::start(std::move(options));
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
  }

  std::shared_ptr<Node> bind(RelayCreds creds = {}, bool manual_clock = true,
                             config::NetworkMode mode = config::NetworkMode::Auto) {
    auto n = Node::bind_with_identity_creds(runtime, loopback(), relay->addr(), crypto::Identity::generate(),
                                            std::move(creds), "test-device", mode,
                                            manual_clock ? static_cast<rt::Clock&>(clock) : rt::system_clock());
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
  }

  std::expected<quillory_proto::DeviceId, ConnError> register_node(const std::shared_ptr<Node>& n) {
    return runtime.block_on(n->register_at_relay());
  }
};

// The host's accept loop: takes every offered session, notes what it is and
// echoes its payloads until the peer closes it. Holds no reference to the
// node between offers, so the node can go while the loop waits. The loop
// shares what it notes with its owner: an offer that woke it just before the
// owner went is taken after the owner is gone (cancellation is asynchronous),
// and is then dropped.
class AcceptLoop {
 public:
  struct Seen {
    std::uint8_t version = 0;
    std::optional<std::array<std::uint8_t, 32>> handshake_hash;
  };
  AcceptLoop(const boost::asio::any_io_executor& ex, std::shared_ptr<Node> node)
      : record_(std::make_shared<Record>()), task_(rt::spawn(ex, run(std::move(node), record_), "accept")) {}
  AcceptLoop(rt::Runtime& runtime, std::shared_ptr<Node> node) : AcceptLoop(runtime.executor(), std::move(node)) {}
  ~AcceptLoop() {
    task_ = {};
    std::lock_guard lock(record_->mu);
    record_->closed = true;
    record_->echoes.clear();
  }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  // Sessions accepted so far.
  std::size_t count() const {
    std::lock_guard lock(record_->mu);
    return record_->seen.size();
  }
  std::optional<Seen> seen(std::size_t i) const {
    std::lock_guard lock(record_->mu);
    if (i >= record_->seen.size()) return std::nullopt;
    return record_->seen[i];
  }

 private:
  struct Record {
    std::mutex mu;
    bool closed = false;                 // guarded by mu; set as the owner goes
    std::vector<Seen> seen;              // guarded by mu
    std::vector<rt::Task<void>> echoes;  // guarded by mu
  };
  static boost::asio::awaitable<void> echo(session::Session s) {
    for (;;) {
      auto p = co_await s.recv();
      if (!p) co_return;
      const auto sent = co_await s.send_owned(std::move(*p));
      if (!sent) co_return;
    }
  }
  static boost::asio::awaitable<void> run(std::shared_ptr<Node> node, std::shared_ptr<Record> record) {
    std::weak_ptr<Node> weak = node;
    node.reset();
    for (;;) {
      auto n = weak.lock();
      if (!n) co_return;
      auto next = co_await n->next_incoming();
      const auto ex = n->executor();
      n.reset();
      if (!next) co_return;
      auto s = std::move(*next).accept();
      if (!s) continue;
      std::lock_guard lock(record->mu);
      if (record->closed) co_return;  // `s` goes: its entry is retired
      record->seen.push_back(Seen{s->protocol_version(), s->handshake_hash()});
      record->echoes.push_back(rt::spawn(ex, echo(std::move(*s)), "echo"));
    }
  }
  std::shared_ptr<Record> record_;
  rt::Task<void> task_;
};

// Takes every session offered to `node` and runs `serve` on it in a task of
// its own, kept until the offers end (the node gone or closed); a scripted
// host's loop.
//
//   rt::spawn(runtime, serve_each(host, [seen](session::Session s) { return host_session(std::move(s), seen); }), "accept");
inline boost::asio::awaitable<void> serve_each(std::shared_ptr<Node> node,
                                               std::function<boost::asio::awaitable<void>(session::Session)> serve) {
  std::vector<rt::Task<void>> sessions;
  for (;;) {
    auto next = co_await node->next_incoming();
    if (!next) co_return;
    auto s = std::move(*next).accept();
    if (!s) continue;
    sessions.push_back(rt::spawn(node->executor(), serve(std::move(*s)), "host"));
  }
}

// One small payload there and back through an echoing peer: the time in
// milliseconds, or none when the session failed on the way.
inline boost::asio::awaitable<std::optional<double>> round_trip_ms(session::Session& s) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> probe(3, 7);
  const auto sent = co_await s.send_owned(std::move(probe));
  if (!sent) co_return std::nullopt;
  auto back = co_await s.recv();
  if (!back) co_return std::nullopt;
  co_return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Polls `pred` in real time; for state that settles shortly after an event.
// Here as well, so the connection tests call it unqualified.
using quillory_testing::eventually;

}  // namespace quillory_core::connection::test_support
