// Outbound connects, the responder and path adoption on loopback, with the
// relay double for rendezvous. Real sockets, and mostly the system clock: the
// waits of 3 s and 0.8 s are the node's own.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/rt/test_support.h"
#include "base/short_names.h"
#include "core/connection/session.h"
#include "core/connection/test_support.h"
#include "proto/probe.h"
#include "proto/v6.h"
#include "proto/wire.h"
#include "testing/gateways/router_netns.h"
#include "testing/env.h"

namespace quillory_core::connection {
namespace {

namespace proto = quillory_proto;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A plain UDP socket that plays a peer by hand.
class RawPeer {
 public:
  explicit RawPeer(const char* addr = "127.0.0.1") : socket_(io_) {
    const Endpoint at(ip::make_address(addr), 0);
    socket_.open(at.protocol());
    socket_.bind(at);
  }
  Endpoint addr() const { return socket_.local_endpoint(); }
  void send(const Endpoint& to, std::span<const std::uint8_t> d) { socket_.send_to(asio::buffer(d.data(), d.size()), to); }
  // Every datagram that arrives within `window`.
  std::vector<std::pair<Bytes, Endpoint>> collect(std::chrono::milliseconds window) {
    std::vector<std::pair<Bytes, Endpoint>> out;
    const auto end = Clock::now() + window;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return out;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      Bytes buf(65536);
      Endpoint from;
      const auto n = socket_.receive_from(asio::buffer(buf), from);
      buf.resize(n);
      out.emplace_back(std::move(buf), from);
    }
  }
  // The first datagram within `window`.
  std::optional<std::pair<Bytes, Endpoint>> first(std::chrono::milliseconds window) {
    const auto end = Clock::now() + window;
    while (Clock::now() < end) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes buf(65536);
      Endpoint from;
      const auto n = socket_.receive_from(asio::buffer(buf), from);
      buf.resize(n);
      return std::pair{std::move(buf), from};
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  ip::udp::socket socket_;
};

std::size_t table_size(const std::shared_ptr<Node>& n) { return n->session_count(); }
std::size_t attempts(const std::shared_ptr<Node>& n) { return n->connects_in_flight(); }
bool has_session(const std::shared_ptr<Node>& n, std::uint64_t id) { return n->has_session(id); }
Endpoint loopback_of(const std::shared_ptr<Node>& n) { return loopback(n->local_addr()->port()); }

using ConnResult = std::expected<session::Session, ConnError>;

ConnResult connect_direct(Harness& h, const std::shared_ptr<Node>& viewer, Endpoint to,
                          std::optional<proto::PublicKey> pinned, bool peer_v6) {
  return h.runtime.block_on(viewer->connect_direct_with(to, pinned, peer_v6));
}

std::uint64_t session_of(const Bytes& d) { return quillory_proto::wire::get_le64(d.data() + 4); }
std::uint32_t tag_of(const Bytes& d) { return quillory_proto::wire::get_le32(d.data()); }

// A direct Hello from `me` for `session` with a v6 handshake tail: IX when no
// key is pinned, IK for `pinned`.
Bytes v6_hello(const crypto::Identity& me, std::uint64_t session, const proto::Salt& salt,
               std::optional<proto::PublicKey> pinned) {
  auto client = v6::noise::Client::start_inner(me.secret.span(), pinned, {session, 0, 0},
                                               candidates::prefix_of(me.public_key, salt));
  EXPECT_TRUE(client);
  const auto fixed = proto::probe::hello_packet(session, me.public_key, salt);
  Bytes hello(fixed.begin(), fixed.end());
  if (client) proto::v6::push_tail(hello, client->pattern(), client->first_message());
  return hello;
}

// ------------------------------------------------------------------ direct connect

TEST(DirectConnect, FirstContactSendsIxAndPinnedKeySendsIk) {
  Harness h;
  auto viewer = h.bind({}, false);
  const auto pin = crypto::Identity::generate().public_key;
  for (const auto& [pinned, kind] : {std::pair{std::optional<proto::PublicKey>{}, v6::noise::kPatternIX},
                                     std::pair{std::optional<proto::PublicKey>{pin}, v6::noise::kPatternIK}}) {
    RawPeer peer;
    auto task = rt::spawn(h.runtime.executor(), viewer->connect_direct_with(peer.addr(), pinned, false), "connect");
    auto hello = peer.first(2s);
    ASSERT_TRUE(hello);
    EXPECT_EQ(tag_of(hello->first), 4u);  // Hello
    auto tail = proto::v6::direct_tail(hello->first);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->kind, kind);
  }
}

TEST(DirectConnect, FirstContactAndPinnedKeyBothEstablishV6Sessions) {
  Harness h;
  auto host = h.bind({}, false);
  auto viewer = h.bind({}, false);
  AcceptLoop accept(h.runtime, host);
  for (const auto& pinned : {std::optional<proto::PublicKey>{}, std::optional{host->identity().public_key}}) {
    const auto start = Clock::now();
    auto s = connect_direct(h, viewer, loopback_of(host), pinned, true);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(s) << to_string(s.error());
    EXPECT_EQ(s->protocol_version(), 6);
    EXPECT_EQ(s->peer_pubkey(), host->identity().public_key);
    EXPECT_EQ(s->peer_id(), 0u);
    EXPECT_FALSE(s->via_relay());
    EXPECT_EQ(s->rate_cap_kbps(), 0u);
    EXPECT_EQ(attempts(viewer), 0u);
    // Round trip over the session: viewer → host's echo and back.
    const auto rtt = h.runtime.block_on(round_trip_ms(*s));
    ASSERT_TRUE(rtt);
    std::printf("connect_time direct loopback %s: %.1f ms (rtt %.3f ms)\n", pinned ? "IK" : "IX",
                std::chrono::duration<double, std::milli>(took).count(), *rtt);
    const auto host_side = accept.seen(accept.count() - 1);
    ASSERT_TRUE(host_side);
    EXPECT_EQ(host_side->version, 6);
    ASSERT_TRUE(s->handshake_hash());
    EXPECT_EQ(host_side->handshake_hash, s->handshake_hash());
  }
  EXPECT_EQ(accept.count(), 2u);
}

TEST(DirectConnect, WrongPinIsIdentityChangedAfterTheWaitAndLeavesNothing) {
  Harness h;
  auto host = h.bind({}, false);
  auto viewer = h.bind({}, false);
  AcceptLoop accept(h.runtime, host);
  const auto start = Clock::now();
  auto s = connect_direct(h, viewer, loopback_of(host), crypto::Identity::generate().public_key, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ConnErrorKind::IdentityChanged);
  EXPECT_EQ(s.error().device, 0u);
  EXPECT_GE(Clock::now() - start, 3s);
  EXPECT_EQ(table_size(viewer), 0u);
  EXPECT_EQ(attempts(viewer), 0u);
}

TEST(DirectConnect, V5AnswerFromAPeerKnownToUseV6IsADowngrade) {
  Harness h;
  std::shared_ptr<Node> host;
  {
    quillory_testing::ScopedEnv v5("QUILLORY_V6", "0");
    host = h.bind({}, false);
  }
  ASSERT_EQ(host->max_version(), 5);
  auto viewer = h.bind({}, false);
  AcceptLoop accept(h.runtime, host);
  auto refused = connect_direct(h, viewer, loopback_of(host), host->identity().public_key, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConnErrorKind::Downgrade);
  EXPECT_EQ(table_size(viewer), 0u);
  EXPECT_EQ(attempts(viewer), 0u);
  // Not known to use v6: v5 is taken.
  auto s = connect_direct(h, viewer, loopback_of(host), host->identity().public_key, false);
  ASSERT_TRUE(s) << to_string(s.error());
  EXPECT_EQ(s->protocol_version(), 5);
}

TEST(Responder, DirectHelloGetsOneHelloAckAndFourPunches) {
  Harness h;
  auto host = h.bind({}, false);
  AcceptLoop accept(h.runtime, host);
  RawPeer peer;
  const auto me = crypto::Identity::generate();
  const auto hello = proto::probe::hello_packet(77, me.public_key, crypto::random_salt());
  peer.send(loopback_of(host), hello);
  const auto got = peer.collect(300ms);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].first.size(), 76u);
  EXPECT_EQ(tag_of(got[0].first), 5u);  // HelloAck
  for (std::uint32_t r = 0; r < 4; ++r) {
    const auto& d = got[r + 1].first;
    ASSERT_EQ(d.size(), 16u);
    EXPECT_EQ(tag_of(d), 0u);  // Punch
    EXPECT_EQ(session_of(d), 77u);
    EXPECT_EQ(quillory_proto::wire::get_le32(d.data() + 12), r);
  }
  EXPECT_TRUE(eventually([&] { return accept.count() == 1; }));
}

TEST(Responder, HelloWithV6TailToAV5HostGetsAPlainHelloAck) {
  Harness h;
  std::shared_ptr<Node> host;
  {
    quillory_testing::ScopedEnv v5("QUILLORY_V6", "0");
    host = h.bind({}, false);
  }
  AcceptLoop accept(h.runtime, host);
  RawPeer peer;
  const auto me = crypto::Identity::generate();
  peer.send(loopback_of(host), v6_hello(me, 78, crypto::random_salt(), std::nullopt));
  auto ack = peer.first(1s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->first.size(), 76u);
}

TEST(Responder, IkHelloForAnotherKeyGetsTheRefusalTailAndNoSession) {
  Harness h;
  auto host = h.bind({}, false);
  AcceptLoop accept(h.runtime, host);
  RawPeer peer;
  const auto me = crypto::Identity::generate();
  const auto salt = crypto::random_salt();
  const auto other = crypto::Identity::generate().public_key;
  peer.send(loopback_of(host), v6_hello(me, 79, salt, other));
  const auto got = peer.collect(300ms);
  ASSERT_EQ(got.size(), 1u);
  const auto& ack = got[0].first;
  ASSERT_EQ(ack.size(), 81u);
  EXPECT_EQ(tag_of(ack), 5u);
  EXPECT_EQ(Bytes(ack.begin() + 44, ack.begin() + 76) == Bytes(salt.begin(), salt.end()), false);
  auto tail = proto::v6::direct_tail(ack);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->kind, proto::v6::kKindRefusal);
  EXPECT_FALSE(has_session(host, 79));

  // An IX message that does not authenticate gets no answer at all.
  const auto fixed = proto::probe::hello_packet(80, me.public_key, salt);
  Bytes garbage(fixed.begin(), fixed.end());
  const Bytes junk(v6::noise::kIXFirstBytes, 0x42);
  proto::v6::push_tail(garbage, v6::noise::kPatternIX, junk);
  peer.send(loopback_of(host), garbage);
  EXPECT_TRUE(peer.collect(200ms).empty());
  EXPECT_EQ(table_size(host), 0u);
}

// ------------------------------------------------------------------ hello gate

proto::SocketAddr wire_of(const Endpoint& e) { return proto::SocketAddr::v4(e.address().to_v4().to_bytes(), e.port()); }

// The IPv6 sources of the gate cases, on loopback of this program's private
// namespace (once per program).
void add_gate_sources_v6() {
  static const bool added = [] {
    for (const char* a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2::99", "2001:db8:1:3::1"}) {
      auto r = quillory_testing::gateways::run_command({"ip", "-6", "addr", "add", std::string(a) + "/128", "dev",
                                                        "lo", "nodad"});
      EXPECT_TRUE(r) << r.error();
    }
    return true;
  }();
  (void)added;
}

// Where a peer at `from` sends its Hello: the host's IPv6 socket for IPv6
// sources, else its primary socket over IPv4 loopback.
Endpoint hello_target(const std::shared_ptr<Node>& host, const std::string& from) {
  if (ip::make_address(from).is_v6()) return Endpoint(ip::make_address("::1"), host->local_addr6()->port());
  return loopback_of(host);
}

void send_hello(RawPeer& peer, const Endpoint& to, std::uint64_t session) {
  peer.send(to, proto::probe::hello_packet(session, crypto::Identity::generate().public_key, crypto::random_salt()));
}

struct GateCase {
  const char* name;
  bool dual_stack;  // the host on one [::] socket: IPv4 peers arrive IPv4-mapped
  std::vector<std::pair<std::string, int>> existing;  // source, direct sessions from it
  int relayed;                                        // relayed sessions besides
  const char* hello_from;
  bool admitted;
};

TEST(HelloGate, CountsDirectSessionsPerSourceAndInAll) {
  add_gate_sources_v6();
  const GateCase cases[] = {
      {"seven from one IPv4 admit an eighth", false, {{"127.0.0.1", 7}}, 0, "127.0.0.1", true},
      {"eight from one IPv4 refuse a ninth", false, {{"127.0.0.1", 8}}, 0, "127.0.0.1", false},
      {"eight from another IPv4 do not count", false, {{"127.0.0.2", 8}}, 0, "127.0.0.1", true},
      {"an IPv6 /64 is one source", false, {{"2001:db8:1:2::1", 4}, {"2001:db8:1:2::2", 4}}, 0, "2001:db8:1:2::99",
       false},
      {"another /64 is another source", false, {{"2001:db8:1:2::1", 8}}, 0, "2001:db8:1:3::1", true},
      {"IPv4-mapped counts as IPv4: eight refuse a ninth", true, {{"127.0.0.1", 8}}, 0, "127.0.0.1", false},
      {"IPv4-mapped counts as IPv4, not as one /64", true, {{"127.0.0.1", 4}, {"127.0.0.2", 4}}, 0, "127.0.0.3", true},
      {"64 in all refuse any source", false, {{"127.0.1.1", 8}, {"127.0.1.2", 8}, {"127.0.1.3", 8}, {"127.0.1.4", 8},
                                              {"127.0.1.5", 8}, {"127.0.1.6", 8}, {"127.0.1.7", 8}, {"127.0.1.8", 8}},
       0, "127.9.9.9", false},
      {"63 in all admit", false, {{"127.0.1.1", 8}, {"127.0.1.2", 8}, {"127.0.1.3", 8}, {"127.0.1.4", 8},
                                  {"127.0.1.5", 8}, {"127.0.1.6", 8}, {"127.0.1.7", 8}, {"127.0.1.8", 7}},
       0, "127.9.9.9", true},
      {"relayed sessions are not counted", false, {{"127.0.0.1", 7}}, 100, "127.0.0.1", true},
  };
  Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Node> host;
    if (c.dual_stack) {
      auto n = Node::bind_with_identity_creds(h.runtime, Endpoint(ip::address_v6::any(), 0), h.relay->addr(),
                                              crypto::Identity::generate(), {}, "test-device",
                                              config::NetworkMode::Auto, rt::system_clock());
      ASSERT_TRUE(n) << n.error().message();
      host = *n;
    } else {
      host = h.bind({}, false);
    }
    if (c.relayed > 0) {
      ASSERT_TRUE(h.register_node(host));
    }
    AcceptLoop accept(h.runtime, host);
    std::uint64_t id = 1000;
    std::size_t sessions = 0;
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (const auto& [from, n] : c.existing) {
      peers.push_back(std::make_unique<RawPeer>(from.c_str()));
      for (int i = 0; i < n; ++i) send_hello(*peers.back(), hello_target(host, from), id++);
      sessions += n;
    }
    RawPeer initiator;
    for (int i = 0; i < c.relayed; ++i) {
      const Bytes blob = node::encode_handshake_with_tail(crypto::Identity::generate().public_key,
                                                          crypto::random_salt(), std::nullopt, std::nullopt,
                                                          std::nullopt, {});
      h.relay->send_raw(loopback_of(host), proto::encode(proto::RelayFrame{
                                               proto::relay::Incoming{555, wire_of(initiator.addr()), id++, blob}}));
      ++sessions;
      // In tens, each taken before the next: the node holds at most
      // kIncomingQueueCap offered sessions for the accept loop and drops the
      // rest, which a burst of a hundred does to a slow loop (under the thread
      // sanitizer on a busy machine).
      if (i % 10 == 9) {
        ASSERT_TRUE(eventually([&] { return accept.count() == sessions; })) << accept.count() << " of " << sessions;
      }
    }
    ASSERT_TRUE(eventually([&] { return accept.count() == sessions; })) << accept.count() << " of " << sessions;

    RawPeer probe(c.hello_from);
    send_hello(probe, hello_target(host, c.hello_from), 5);
    if (c.admitted) {
      const auto ack = probe.first(2s);
      ASSERT_TRUE(ack);
      EXPECT_EQ(tag_of(ack->first), 5u);  // HelloAck
      EXPECT_EQ(session_of(ack->first), 5u);
      EXPECT_TRUE(eventually([&] { return accept.count() == sessions + 1; }));
    } else {
      EXPECT_TRUE(probe.collect(300ms).empty());
      EXPECT_EQ(accept.count(), sessions);
      EXPECT_FALSE(host->has_session(5));
    }
  }
}

TEST(HelloGate, RepeatedHelloFromTheSameSourceIsResentOthersDropped) {
  Harness h;
  auto host = h.bind({}, false);
  AcceptLoop accept(h.runtime, host);
  RawPeer peer;
  RawPeer other;  // the same address, another port
  const auto me = crypto::Identity::generate();
  const auto hello = proto::probe::hello_packet(5, me.public_key, crypto::random_salt());
  peer.send(loopback_of(host), hello);
  const auto first = peer.collect(300ms);  // the HelloAck and its punches
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(tag_of(first[0].first), 5u);
  ASSERT_TRUE(eventually([&] { return accept.count() == 1; }));
  peer.send(loopback_of(host), hello);
  const auto again = peer.collect(300ms);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, first[0].first);  // the same answer, byte for byte
  other.send(loopback_of(host), hello);
  EXPECT_TRUE(other.collect(300ms).empty());
  EXPECT_EQ(accept.count(), 1u);
}

// ------------------------------------------------------------------ incoming queue

TEST(IncomingQueue, AFullQueueRetiresTheRefusedSession) {
  Harness h;
  auto host = h.bind({}, false);
  ASSERT_TRUE(h.register_node(host));
  // Nobody accepts: the 65th offer finds the queue full.
  RawPeer initiator;
  for (std::uint64_t s = 1; s <= Node::kIncomingQueueCap + 1; ++s) {
    const auto me = crypto::Identity::generate();
    const Bytes blob = node::encode_handshake_with_tail(me.public_key, crypto::random_salt(), std::nullopt,
                                                        std::nullopt, std::nullopt, {});
    const Bytes frame =
        proto::encode(proto::RelayFrame{proto::relay::Incoming{555, wire_of(initiator.addr()), s, blob}});
    h.relay->send_raw(loopback_of(host), frame);
  }
  EXPECT_TRUE(eventually([&] { return has_session(host, Node::kIncomingQueueCap); }));
  EXPECT_TRUE(eventually([&] { return table_size(host) == Node::kIncomingQueueCap; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(has_session(host, Node::kIncomingQueueCap + 1));
  EXPECT_EQ(table_size(host), Node::kIncomingQueueCap);
}

TEST(IncomingQueue, DroppingAnOfferUnacceptedRemovesItAndAcceptAfterTheNodeIsGoneYieldsNothing) {
  Harness h;
  auto host = h.bind({}, false);
  RawPeer peer;
  const auto me = crypto::Identity::generate();
  peer.send(loopback_of(host), proto::probe::hello_packet(31, me.public_key, crypto::random_salt()));
  auto first = h.runtime.block_on(host->next_incoming());
  ASSERT_TRUE(first);
  EXPECT_TRUE(has_session(host, 31));
  first.reset();
  EXPECT_TRUE(eventually([&] { return !has_session(host, 31); }));

  peer.send(loopback_of(host), proto::probe::hello_packet(32, me.public_key, crypto::random_salt()));
  auto second = h.runtime.block_on(host->next_incoming());
  ASSERT_TRUE(second);
  std::weak_ptr<Node> weak = host;
  host.reset();
  ASSERT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_FALSE(std::move(*second).accept());
}

// An offer can wake the host's accept loop just before the loop's owner lets
// it go (cancelling a task does not wait for it): the loop then takes the
// offer after its owner is gone, must not touch the owner, and lets the
// session go. Here the loop runs on a worker of its own, held while the
// offers come in and the owner goes.
TEST(IncomingQueue, AcceptLoopDroppedAsAnOfferWakesItEndsWhatItThenTakes) {
  Harness h;
  auto host = h.bind({}, false);
  rt::Runtime loops({.worker_threads = 1, .name = "loops"});
  auto accept = std::make_unique<AcceptLoop>(loops.executor(), host);
  // The loop waits for an offer behind the held worker.
  std::optional<rt::test_support::HeldWorker> held(std::in_place, loops);

  RawPeer peer;
  const auto me = crypto::Identity::generate();
  for (const std::uint64_t s : {41u, 42u}) {
    peer.send(loopback_of(host), proto::probe::hello_packet(s, me.public_key, crypto::random_salt()));
  }
  // The host answers the second Hello only once it has offered the first.
  auto got = peer.first(5s);
  while (got && !(tag_of(got->first) == 5u && session_of(got->first) == 42u)) got = peer.first(5s);
  ASSERT_TRUE(got);
  ASSERT_TRUE(has_session(host, 41));

  accept.reset();
  held.reset();
  EXPECT_TRUE(eventually([&] { return !has_session(host, 41); }));
}

TEST(ProbeAnswers, OutboundAttemptsGetPunchAcksAndRefuseAHelloWithTheirId) {
  Harness h;
  auto viewer = h.bind({}, false);
  RawPeer peer;
  auto task = rt::spawn(h.runtime.executor(), viewer->connect_direct_with(peer.addr(), std::nullopt, false), "c");
  auto hello = peer.first(1s);
  ASSERT_TRUE(hello);
  const auto id = session_of(hello->first);
  (void)peer.collect(200ms);  // the rest of the hello burst
  peer.send(hello->second, proto::probe::punch_packet(id, 2));
  peer.send(hello->second, proto::probe::punch_packet(id + 1, 2));
  const auto me = crypto::Identity::generate();
  peer.send(hello->second, proto::probe::hello_packet(id, me.public_key, crypto::random_salt()));
  const auto got = peer.collect(200ms);
  ASSERT_EQ(got.size(), 1u);
  const auto ack = proto::probe::punch_ack_packet(id, 2);
  EXPECT_EQ(got[0].first, Bytes(ack.begin(), ack.end()));
  EXPECT_EQ(table_size(viewer), 0u);
}

// ------------------------------------------------------------------ dropping a connect

// Waits until the earliest timer on the harness clock is due `d` from now
// (the code under test sleeps for `d`), then moves the clock by `d`.
bool step(rt::ManualClock& clock, std::chrono::milliseconds d) {
  if (!eventually([&] { return clock.next_deadline() == clock.now() + d; })) return false;
  clock.advance(d);
  return true;
}

// Moves the harness clock through one probe burst of `interval`.
bool through_burst(rt::ManualClock& clock, std::chrono::milliseconds interval) {
  for (std::uint32_t r = 0; r < Node::kProbeRounds; ++r)
    if (!step(clock, interval)) return false;
  return true;
}

TEST(DirectConnect, DroppingTheConnectAtAnyStageLeavesNothingBehind) {
  Harness h;
  auto viewer = h.bind();  // on the harness clock: each stage is reached by moving it, not by sleeping
  const auto responder = crypto::Identity::generate();
  const auto waiting = [&](std::chrono::milliseconds wait) {
    return eventually([&] { return h.clock.next_deadline() == h.clock.now() + wait; });
  };
  // During the hello burst, during the wait for the answer, and while punching after the answer.
  for (const auto stage : {"burst", "wait", "punch"}) {
    RawPeer peer;
    auto task = rt::spawn(h.runtime.executor(), viewer->connect_direct_with(peer.addr(), std::nullopt, false), "c");
    auto hello = peer.first(1s);
    ASSERT_TRUE(hello) << stage;
    if (std::string_view(stage) == "wait") {
      ASSERT_TRUE(through_burst(h.clock, Node::kHelloInterval)) << stage;
      ASSERT_TRUE(waiting(Node::kReplyWait)) << stage;
    }
    if (std::string_view(stage) == "punch") {
      const auto ack = proto::probe::hello_ack_packet(session_of(hello->first), responder.public_key,
                                                      crypto::random_salt());
      peer.send(hello->second, ack);
      ASSERT_TRUE(eventually([&] { return table_size(viewer) == 1; })) << stage;
      ASSERT_TRUE(through_burst(h.clock, Node::kPunchInterval)) << stage;  // the answer ended the hello burst
      ASSERT_TRUE(waiting(Node::kPunchAckWait)) << stage;  // past the burst, inside the 0.8 s wait
    }
    EXPECT_EQ(attempts(viewer), 1u) << stage;
    task.cancel();
    task = {};
    EXPECT_TRUE(eventually([&] { return attempts(viewer) == 0 && table_size(viewer) == 0; })) << stage;
  }
}

TEST(DirectConnect, AnswersDuringTheBurstsEndThemAndTheConnectWaitsForNoTimer) {
  Harness h;
  auto viewer = h.bind();  // on the harness clock, which never moves here
  const auto responder = crypto::Identity::generate();
  RawPeer peer;
  auto task = rt::spawn(h.runtime, viewer->connect_direct_with(peer.addr(), std::nullopt, false), "c");
  auto hello = peer.first(1s);
  ASSERT_TRUE(hello);
  const auto id = session_of(hello->first);
  // The first hello is answered: the burst ends and the punching begins at once.
  peer.send(hello->second, proto::probe::hello_ack_packet(id, responder.public_key, crypto::random_salt()));
  std::optional<std::pair<Bytes, Endpoint>> punch;
  while (!punch) {
    auto got = peer.first(1s);
    ASSERT_TRUE(got);
    if (tag_of(got->first) == 0) punch = std::move(got);  // Punch; a hello sent before the answer is skipped
  }
  EXPECT_EQ(session_of(punch->first), id);
  // Its acknowledgement ends the punching: the connect completes with no timer fired.
  const std::uint32_t round = quillory_proto::wire::get_le32(punch->first.data() + 12);
  peer.send(hello->second, proto::probe::punch_ack_packet(id, round));
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  auto s = task.block();
  ASSERT_TRUE(s) << to_string(s.error());
  EXPECT_FALSE(s->via_relay());
  EXPECT_EQ(attempts(viewer), 0u);
}

// ------------------------------------------------------------------ rendezvous on loopback

struct Pair {
  Harness h;
  std::shared_ptr<Node> host;
  std::shared_ptr<Node> viewer;
  std::unique_ptr<AcceptLoop> accept;
  std::uint32_t host_id = 0;

  Pair(config::NetworkMode host_mode, config::NetworkMode viewer_mode, relay::RelayOptions options = {})
      : h(std::move(options)) {
    host = h.bind({}, false, host_mode);
    viewer = h.bind({}, false, viewer_mode);
    auto id = h.register_node(host);
    if (!id) throw std::runtime_error("register");
    host_id = id->value();
    if (!h.register_node(viewer)) throw std::runtime_error("register");
    accept = std::make_unique<AcceptLoop>(h.runtime, host);
  }
  ConnResult connect(std::optional<proto::PublicKey> pinned = {}) {
    return h.runtime.block_on(viewer->connect_with(*proto::DeviceId::create(host_id), pinned, true));
  }
};

TEST(Rendezvous, AutoModeOnLoopbackEndsDirectWithTheRelaysCap) {
  relay::RelayOptions options;
  options.rate_cap_kbps = 5000;
  Pair p(config::NetworkMode::Auto, config::NetworkMode::Auto, options);
  const auto start = Clock::now();
  auto s = p.connect();
  ASSERT_TRUE(s) << to_string(s.error());
  const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const auto rtt = p.h.runtime.block_on(round_trip_ms(*s));
  ASSERT_TRUE(rtt);
  std::printf("connect_time rendezvous loopback: %.1f ms (direct path, rtt %.3f ms)\n", took, *rtt);
  EXPECT_FALSE(s->via_relay());
  EXPECT_EQ(s->peer_id(), p.host_id);
  EXPECT_EQ(s->rate_cap_kbps(), 5000u);
  EXPECT_EQ(s->protocol_version(), 6);
  EXPECT_EQ(attempts(p.viewer), 0u);
  EXPECT_TRUE(eventually([&] { return p.accept->count() == 1; }));
}

TEST(Rendezvous, RelayOnlyIsRelayedAndP2pOnlyWithASilentPeerFails) {
  {
    Pair p(config::NetworkMode::RelayOnly, config::NetworkMode::RelayOnly);
    auto s = p.connect();
    ASSERT_TRUE(s) << to_string(s.error());
    EXPECT_TRUE(s->via_relay());
    const auto before = p.h.relay->relayed_count();
    ASSERT_TRUE(p.h.runtime.block_on(s->send_owned(Bytes{1})));
    EXPECT_TRUE(eventually([&] { return p.h.relay->relayed_count() > before; }));
  }
  {
    // The host ignores punches in relay-only mode: nobody acknowledges.
    Pair p(config::NetworkMode::RelayOnly, config::NetworkMode::P2pOnly);
    const auto start = Clock::now();
    auto s = p.connect();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ConnErrorKind::DirectFailed);
    EXPECT_GE(Clock::now() - start, Node::kPunchAckWait);
    EXPECT_EQ(table_size(p.viewer), 0u);
    EXPECT_EQ(attempts(p.viewer), 0u);
  }
  {
    Pair p(config::NetworkMode::RelayOnly, config::NetworkMode::Auto);
    auto s = p.connect();
    ASSERT_TRUE(s) << to_string(s.error());
    EXPECT_TRUE(s->via_relay());
  }
}

TEST(Rendezvous, DuplicatedIncomingGetsTheCachedAnswerAndDuplicatedPeerFoundIsHarmless) {
  Pair p(config::NetworkMode::Auto, config::NetworkMode::Auto);
  p.h.relay->set_duplicate_rendezvous(true);
  auto s = p.connect();
  ASSERT_TRUE(s) << to_string(s.error());
  EXPECT_TRUE(p.h.relay->wait_for([](const auto& seen) { return count(seen, relay::Received::Kind::Answer) >= 2; }));
  // The host offers its side to the accept loop once its own handshake is done,
  // which can come after the viewer's; the second answer must not offer another.
  EXPECT_TRUE(eventually([&] { return p.accept->count() >= 1; }));
  EXPECT_EQ(table_size(p.host), 1u);
  EXPECT_EQ(p.accept->count(), 1u);
  EXPECT_EQ(attempts(p.viewer), 0u);
}

TEST(Rendezvous, WrongPinIsIdentityChangedWithTheTargetsId) {
  Pair p(config::NetworkMode::Auto, config::NetworkMode::Auto);
  auto s = p.connect(crypto::Identity::generate().public_key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ConnErrorKind::IdentityChanged);
  EXPECT_EQ(s.error().device, p.host_id);
  EXPECT_EQ(table_size(p.viewer), 0u);
  EXPECT_EQ(attempts(p.viewer), 0u);
}

// ------------------------------------------------------------------ handshake blob

TEST(HandshakeBlob, LengthsAndOffsetsFollowWhatIsPresent) {
  const proto::PublicKey key{1};
  const proto::Salt salt{2};
  const auto lan = Endpoint(ip::make_address("192.168.1.5"), 0x1234);
  const auto mapped = Endpoint(ip::make_address("198.51.100.7"), 0x5678);
  const auto v6 = Endpoint(ip::make_address("2a00:1450::1"), 0x9abc);
  const Bytes tail133(133, 0xee);
  const Bytes tail134(134, 0xee);
  struct Case {
    const char* name;
    std::optional<Endpoint> lan, mapped, v6;
    const Bytes* tail;
    std::size_t length;
  };
  const Bytes none;
  const Case cases[] = {
      {"nothing but the marker", {}, {}, {}, &none, 77},
      {"lan and mapped", lan, mapped, {}, &none, 77},
      {"IPv6 candidate", {}, {}, v6, &none, 95},
      {"tail without IPv6 starts at 95", {}, mapped, {}, &tail133, 228},
      {"a tail of 134 bytes is left out", {}, {}, {}, &tail134, 77},
  };
  for (const auto& c : cases) {
    const Bytes b = node::encode_handshake_with_tail(key, salt, c.lan, c.mapped, c.v6, *c.tail);
    ASSERT_EQ(b.size(), c.length) << c.name;
    EXPECT_EQ(b[76], 1) << c.name;
    EXPECT_TRUE(candidates::split_handshake(b)) << c.name;
  }
  const Bytes only_mapped = node::encode_handshake_with_tail(key, salt, {}, mapped, {}, tail133);
  EXPECT_EQ(Bytes(only_mapped.begin() + 64, only_mapped.begin() + 70), Bytes(6, 0));
  EXPECT_EQ(Bytes(only_mapped.begin() + 70, only_mapped.begin() + 76), (Bytes{198, 51, 100, 7, 0x56, 0x78}));
  EXPECT_EQ(Bytes(only_mapped.begin() + 77, only_mapped.begin() + 95), Bytes(18, 0));
  EXPECT_EQ(only_mapped[95], 0xee);
  const auto parsed = candidates::parse_candidates(
      node::encode_handshake_with_tail(key, salt, lan, {}, v6, {}), Endpoint(ip::make_address("198.51.100.7"), 1));
  EXPECT_EQ(parsed.candidates.lan, lan);
  EXPECT_EQ(parsed.v6, v6);
  EXPECT_TRUE(parsed.has_v6_section);
}

// ------------------------------------------------------------------ IPv6 punches

// Datagrams on an IPv6 socket with the hop limit each arrived with.
std::vector<std::pair<std::size_t, int>> v6_probes(int fd, std::chrono::milliseconds window) {
  std::vector<std::pair<std::size_t, int>> out;
  const auto end = Clock::now() + window;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    std::array<std::uint8_t, 2048> buf{};
    alignas(cmsghdr) std::array<char, 256> control{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const auto n = ::recvmsg(fd, &msg, 0);
    if (n < 0) continue;
    int hops = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
    }
    out.emplace_back(static_cast<std::size_t>(n), hops);
  }
  return out;
}

TEST(V6Punch, HopLimitedRoundsAndTheFullFlagAddsNormalOnes) {
  Harness h;
  auto node = h.bind({}, false);
  if (!node->has_ipv6_socket()) GTEST_FAIL() << "no IPv6 socket in the test namespace";
  asio::io_context io;
  ip::udp::socket rx(io, Endpoint(ip::make_address("::1"), 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(rx.native_handle(), IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on), 0);
  const auto a = crypto::Identity::generate();
  const auto b = crypto::Identity::generate();
  auto aead = a.session(b.public_key, crypto::Direction::Initiator, 9, crypto::random_salt(), crypto::random_salt());
  for (const bool full : {false, true}) {
    node->spawn_v6_punch(9, rx.local_endpoint(), *aead, full);
    const auto got = v6_probes(rx.native_handle(), 300ms);
    ASSERT_EQ(got.size(), full ? 8u : 4u) << full;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, 32u);
      if (!full || i % 2 == 0) {
        EXPECT_EQ(got[i].second, Node::kV6PunchHopLimit) << i;
      } else {
        EXPECT_NE(got[i].second, Node::kV6PunchHopLimit) << i;
      }
    }
  }
}

TEST(V6Punch, SendWithoutAnIpv6SocketIsAddressNotAvailable) {
  quillory_testing::ScopedEnv off("QUILLORY_IPV6", "0");
  Harness h;
  auto node = h.bind({}, false);
  ASSERT_FALSE(node->has_ipv6_socket());
  const Bytes d(32, 0);
  auto r = h.runtime.block_on(node->send6(Endpoint(ip::make_address("::1"), 9), d, 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::address_not_available));
}

// ------------------------------------------------------------------ path adoption

types::SessionState entry_from(const std::string& ip, bool direct) {
  const auto a = crypto::Identity::generate();
  const auto b = crypto::Identity::generate();
  auto aead = a.session(b.public_key, crypto::Direction::Initiator, 1, crypto::random_salt(), crypto::random_salt());
  types::SessionState st(Endpoint(ip::make_address(ip), 4000), std::move(*aead), b.public_key, 0, !direct);
  if (direct) st.source_ip = ip::make_address(ip);
  return st;
}

types::SessionState path_entry(const char* peer) {
  auto st = entry_from("10.0.0.1", false);
  st.peer_addr = Endpoint(ip::make_address(peer), 5000);
  st.relayed = true;
  return st;
}
Endpoint at(const char* a, std::uint16_t port = 5000) { return Endpoint(ip::make_address(a), port); }

TEST(PathAdoption, PlainAcknowledgementFromANonCandidateIsIgnored) {
  auto st = path_entry("198.51.100.7");
  EXPECT_FALSE(st.adopt_direct_path(at("198.51.100.8")));
  EXPECT_TRUE(st.relayed);
  EXPECT_FALSE(st.direct_proven);
  EXPECT_TRUE(st.adopt_direct_path(at("198.51.100.7")));
  EXPECT_FALSE(st.relayed);
  EXPECT_TRUE(st.direct_proven);
}

TEST(PathAdoption, ProvenLanPathIsKeptAgainstPublicAndIpv6ButMovesToAnotherLanCandidate) {
  auto st = path_entry("198.51.100.7");
  st.candidates.lan = at("192.168.1.5");
  st.candidates.mapped = at("198.51.100.7", 6000);
  st.ipv6_candidate = at("2001:db8::5");
  st.public_ip = ip::make_address("198.51.100.7");
  ASSERT_TRUE(st.adopt_direct_path(at("192.168.1.5")));
  EXPECT_EQ(st.peer_addr, at("192.168.1.5"));
  EXPECT_TRUE(st.adopt_direct_path(at("198.51.100.7", 6000)));
  EXPECT_EQ(st.peer_addr, at("192.168.1.5"));
  EXPECT_TRUE(st.adopt_direct_path(at("2001:db8::5")));
  EXPECT_EQ(st.peer_addr, at("192.168.1.5"));
  st.candidates.lan = at("10.0.0.7");
  EXPECT_TRUE(st.adopt_direct_path(at("10.0.0.7")));
  EXPECT_EQ(st.peer_addr, at("10.0.0.7"));
}

TEST(PathAdoption, SignedAcknowledgementFromANewPortOfThePublicIpIsPeerReflexive) {
  auto st = path_entry("198.51.100.7");
  st.public_ip = ip::make_address("198.51.100.7");
  EXPECT_FALSE(st.adopt_direct_path(at("198.51.100.7", 7777)));
  EXPECT_TRUE(st.adopt_signed_path(at("198.51.100.7", 7777)));
  EXPECT_EQ(st.peer_addr, at("198.51.100.7", 7777));
  EXPECT_FALSE(st.relayed);
  EXPECT_TRUE(st.adopt_signed_path(at("::ffff:198.51.100.7", 7778)));

  auto other = path_entry("198.51.100.7");
  other.public_ip = ip::make_address("198.51.100.7");
  for (const char* a : {"203.0.113.9", "10.1.1.1", "100.64.0.1", "224.0.0.1", "0.1.2.3", "240.0.0.1", "2001:db8::9"}) {
    EXPECT_FALSE(other.adopt_signed_path(at(a, 7777))) << a;
  }
  EXPECT_TRUE(other.relayed);
}

}  // namespace
}  // namespace quillory_core::connection
