#pragma once

// Two nodes bound on loopback and one open session each way between them,
// for benchmarks of what runs over a session; and one node with a session
// towards a plain socket (SinkSession, below). The session keys are derived
// straight from the two identities (no handshake, no relay: the relay address
// is a loopback port nothing listens on), so setting up costs no round trip.
//
//   quillory_testing::LoopbackSessions rig(1);   // one worker thread
//   rig.runtime.block_on(send_batch(*rig.sa, *rig.sb));
//
// Binding a node aborts (std::bad_expected_access) when no loopback port can
// be had. The sessions end before the nodes, the nodes before the runtime.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/rt/runtime.h"
#include "core/config.h"
#include "core/connection/node.h"
#include "core/connection/session.h"
#include "core/connection/types.h"
#include "core/crypto/identity.h"
#include "core/crypto/session.h"

namespace quillory_testing {

class LoopbackSessions {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  quillory_base::rt::Runtime runtime;
  std::shared_ptr<quillory_core::connection::node::Node> a;
  std::shared_ptr<quillory_core::connection::node::Node> b;
  std::optional<quillory_core::connection::session::Session> sa;  // a's session towards b
  std::optional<quillory_core::connection::session::Session> sb;  // b's session towards a

  explicit LoopbackSessions(std::size_t workers) : runtime({.worker_threads = workers, .name = "bench"}) {
    namespace connection = quillory_core::connection;
    namespace crypto = quillory_core::crypto;
    a = bind();
    b = bind();
    const auto salt_a = crypto::random_salt();
    const auto salt_b = crypto::random_salt();
    auto ka = a->identity().session(b->identity().public_key, crypto::Direction::Initiator, 1, salt_a, salt_b);
    auto kb = b->identity().session(a->identity().public_key, crypto::Direction::Responder, 1, salt_a, salt_b);
    auto entry = [](Endpoint peer, crypto::Session s) {
      return connection::types::SessionState(peer, std::move(s), {}, 0, false);
    };
    sa.emplace(connection::session::Session::open(a, 1, entry(*b->local_addr(), *ka), 0, 0, false));
    sb.emplace(connection::session::Session::open(b, 1, entry(*a->local_addr(), *kb), 0, 0, false));
  }
  ~LoopbackSessions() {
    sa.reset();
    sb.reset();
    a.reset();
    b.reset();
  }
  LoopbackSessions(const LoopbackSessions&) = delete;
  LoopbackSessions& operator=(const LoopbackSessions&) = delete;

  static Endpoint loopback(std::uint16_t port = 0) {
    return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
  }

 private:
  std::shared_ptr<quillory_core::connection::node::Node> bind() {
    return *quillory_core::connection::node::Node::bind_with_identity_creds(
        runtime, loopback(), loopback(9), quillory_core::crypto::Identity::generate(), {}, "bench",
        quillory_core::config::NetworkMode::Auto);
  }
};

// Session keys between two fresh identities, as this side (the initiator)
// holds them: for a session whose datagrams nobody opens.
inline quillory_core::crypto::Session made_up_keys() {
  namespace crypto = quillory_core::crypto;
  const auto me = crypto::Identity::generate();
  const auto peer = crypto::Identity::generate();
  return *me.session(peer.public_key, crypto::Direction::Initiator, 1, crypto::random_salt(), crypto::random_salt());
}

// One node bound on loopback with one open session from it towards `sink`,
// a plain UDP port on loopback, for benchmarks of what a session sends. The
// session's keys are made up (made_up_keys): nothing answers, nothing needs
// to open the datagrams.
//
//   quillory_testing::BoundLoopbackUdp sink;
//   quillory_testing::SinkSession link(runtime, sink.port());
//   auto sender = link.session->sender();
//
// Binding the node aborts as above. The session ends before the node; both
// before `runtime`.
class SinkSession {
 public:
  std::shared_ptr<quillory_core::connection::node::Node> node;
  std::optional<quillory_core::connection::session::Session> session;

  SinkSession(quillory_base::rt::Runtime& runtime, std::uint16_t sink) {
    namespace connection = quillory_core::connection;
    namespace crypto = quillory_core::crypto;
    using L = LoopbackSessions;
    node = *connection::node::Node::bind_with_identity_creds(runtime, L::loopback(), L::loopback(9),
                                                             crypto::Identity::generate(), {}, "bench",
                                                             quillory_core::config::NetworkMode::Auto);
    session.emplace(connection::session::Session::open(
        node, 1, connection::types::SessionState(L::loopback(sink), made_up_keys(), {}, 0, false), 0, 0, false));
  }
  ~SinkSession() {
    session.reset();
    node.reset();
  }
  SinkSession(const SinkSession&) = delete;
  SinkSession& operator=(const SinkSession&) = delete;
};

}  // namespace quillory_testing
