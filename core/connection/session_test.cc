// Session transport between two nodes on loopback, directly and through the
// relay double.

#include "core/connection/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "core/connection/test_support.h"
#include "core/crypto/primitives.h"

namespace quillory_core::connection {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
namespace proto = quillory_proto;
using session::Session;
using Bytes = std::vector<std::uint8_t>;

struct CryptoPair {
  crypto::Session a;  // initiator's
  crypto::Session b;  // responder's
};

CryptoPair v5_pair(const Node& a, const Node& b, std::uint64_t sid) {
  const auto salt_a = crypto::random_salt();
  const auto salt_b = crypto::random_salt();
  auto sa = a.identity().session(b.identity().public_key, crypto::Direction::Initiator, sid, salt_a, salt_b);
  auto sb = b.identity().session(a.identity().public_key, crypto::Direction::Responder, sid, salt_a, salt_b);
  return {*sa, *sb};
}

CryptoPair v6_pair() {
  crypto::NoiseKeys keys;
  crypto::random_bytes(keys.k1.span());
  crypto::random_bytes(keys.k2.span());
  crypto::random_bytes(keys.handshake_hash);
  return {crypto::Session::from_noise(keys, crypto::Direction::Initiator),
          crypto::Session::from_noise(keys, crypto::Direction::Responder)};
}

types::SessionState entry(Endpoint peer, crypto::Session aead, std::uint64_t first_counter = 0, bool relayed = false) {
  return types::SessionState(peer, std::move(aead), proto::PublicKey{}, first_counter, relayed);
}

std::optional<Bytes> recv_within(Harness& h, Session& s, std::chrono::milliseconds limit = 5s) {
  auto r = h.runtime.block_on(rt::timeout(limit, s.recv()));
  if (!r) return std::nullopt;
  return *r;
}

std::expected<void, ConnError> send(Harness& h, Session& s, Bytes payload) {
  return h.runtime.block_on(s.send_owned(std::move(payload)));
}

bool has_entry(const Node& n, std::uint64_t sid) { return n.has_session(sid); }

// A Data datagram sealed by `aead` as if a peer had sent it.
Bytes data_datagram(const crypto::Session& aead, std::uint64_t sid, std::uint64_t counter, Bytes plain) {
  const Bytes sealed = aead.seal_owned(counter, std::move(plain));
  return proto::encode(proto::PeerMsg{proto::peer::Data{sid, counter, sealed}});
}

TEST(SessionTransport, TwoNodesExchangeDataDirectly) {
  Harness h;
  auto a = h.bind({}, false);
  auto b = h.bind({}, false);
  const std::uint64_t sid = node::new_session_id();
  auto pair = v5_pair(*a, *b, sid);
  auto sa = Session::open(a, sid, entry(*b->local_addr(), pair.a), 7, 0, false);
  auto sb = Session::open(b, sid, entry(*a->local_addr(), pair.b), 0, 0, false);
  ASSERT_TRUE(send(h, sa, {1, 2, 3}).has_value());
  EXPECT_EQ(recv_within(h, sb), (Bytes{1, 2, 3}));
  ASSERT_TRUE(send(h, sb, Bytes(1200, 9)).has_value());
  EXPECT_EQ(recv_within(h, sa), Bytes(1200, 9));
  EXPECT_EQ(sa.protocol_version(), 5);
  EXPECT_EQ(sa.peer_addr(), *b->local_addr());
  EXPECT_EQ(sa.peer_id(), 7u);
}

TEST(SessionTransport, TwoNodesExchangeDataThroughTheRelay) {
  Harness h;
  auto a = h.bind({}, false);
  auto b = h.bind({}, false);
  auto ida = h.register_node(a);
  auto idb = h.register_node(b);
  ASSERT_TRUE(ida && idb);
  const std::uint64_t sid = node::new_session_id();
  h.relay->add_session(sid, ida->value(), idb->value());
  auto pair = v5_pair(*a, *b, sid);
  const Endpoint nowhere(boost::asio::ip::make_address("192.0.2.9"), 9);  // never used while relayed
  auto sa = Session::open(a, sid, entry(nowhere, pair.a, 0, true), idb->value(), 0, true);
  auto sb = Session::open(b, sid, entry(nowhere, pair.b, 0, true), ida->value(), 0, true);
  ASSERT_TRUE(send(h, sa, {4, 5}).has_value());
  EXPECT_EQ(recv_within(h, sb), (Bytes{4, 5}));
  ASSERT_TRUE(send(h, sb, {6}).has_value());
  EXPECT_EQ(recv_within(h, sa), (Bytes{6}));
  EXPECT_EQ(h.relay->relayed_count(), 2u);
}

TEST(SessionTransport, RelayedDataGoesToTheRelayedFramesSession) {
  Harness h;
  auto b = h.bind({}, false);
  auto idb = h.register_node(b);
  ASSERT_TRUE(idb.has_value());
  const std::uint64_t sid = 41;
  auto pair = v6_pair();
  auto sb = Session::open(b, sid, entry(loopback(9), pair.b), 0, 0, true);
  const Bytes inner = data_datagram(pair.a, /*another session*/ 999, 0, {8, 8});
  h.relay->send_raw(*h.relay->client_addr(idb->value()),
                    proto::encode(proto::RelayFrame{proto::relay::Relayed{sid, inner}}));
  EXPECT_EQ(recv_within(h, sb), (Bytes{8, 8}));
}

TEST(SessionTransport, DataFromAnotherAddressIsDeliveredAndThePathStays) {
  Harness h;
  auto b = h.bind({}, false);
  const std::uint64_t sid = 5;
  auto pair = v6_pair();
  const Endpoint peer = loopback(40000);
  auto sb = Session::open(b, sid, entry(peer, pair.b), 0, 0, false);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket stranger(io, loopback());
  stranger.send_to(boost::asio::buffer(data_datagram(pair.a, sid, 0, {3})), *b->local_addr());
  EXPECT_EQ(recv_within(h, sb), (Bytes{3}));
  EXPECT_EQ(sb.peer_addr(), peer);
  // A datagram that does not decrypt is dropped.
  stranger.send_to(boost::asio::buffer(data_datagram(pair.b, sid, 1, {4})), *b->local_addr());
  EXPECT_FALSE(recv_within(h, sb, 200ms).has_value());
}

TEST(SessionTransport, ConcurrentSendersGetDistinctConsecutiveCounters) {
  Harness h;
  auto a = h.bind({}, false);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, loopback());
  const int big = 16 * 1024 * 1024;
  ::setsockopt(sink.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  constexpr std::uint64_t kStart = 1000;
  constexpr int kPerTask = 1000;
  const std::uint64_t sid = 77;
  auto sa = Session::open(a, sid, entry(sink.local_endpoint(), v6_pair().a, kStart), 0, 0, false);

  std::vector<std::uint64_t> counters;
  std::thread reader([&] {
    std::array<std::uint8_t, 2048> buf{};
    while (counters.size() < 2 * kPerTask) {
      pollfd pfd{sink.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) return;
      const std::size_t n = sink.receive(boost::asio::buffer(buf));
      auto msg = proto::decode_peer_msg(std::span<const std::uint8_t>(buf.data(), n));
      if (msg && std::holds_alternative<proto::peer::Data>(*msg)) counters.push_back(std::get<proto::peer::Data>(*msg).counter);
    }
  });
  auto burst = [](session::SessionSender tx, int count) -> boost::asio::awaitable<int> {
    int failures = 0;
    for (int i = 0; i < count; ++i) {
      const auto sent = co_await session::send_owned_payload(tx, Bytes(32, static_cast<std::uint8_t>(i)));
      if (!sent) ++failures;
    }
    co_return failures;
  };
  auto t1 = rt::spawn(h.runtime, burst(sa.sender(), kPerTask), "burst1");
  auto t2 = rt::spawn(h.runtime, burst(sa.sender(), kPerTask), "burst2");
  EXPECT_EQ(t1.block(), 0);
  EXPECT_EQ(t2.block(), 0);
  reader.join();
  ASSERT_EQ(counters.size(), 2u * kPerTask);
  const std::set<std::uint64_t> distinct(counters.begin(), counters.end());
  EXPECT_EQ(distinct.size(), 2u * kPerTask);
  EXPECT_EQ(*distinct.begin(), kStart);
  EXPECT_EQ(*distinct.rbegin(), kStart + 2 * kPerTask - 1);
  EXPECT_EQ(sa.binding().read([](const types::SessionState& s) { return s.send_counter; }), kStart + 2 * kPerTask);
}

TEST(SessionTransport, DroppedSessionRetiresItsEntryAndLaterSendsFail) {
  Harness h;
  auto a = h.bind({}, false);
  const std::uint64_t sid = 12;
  std::optional<Session> s(Session::open(a, sid, entry(loopback(9), v6_pair().a), 0, 0, false));
  auto tx = s->sender();
  ASSERT_TRUE(has_entry(*a, sid));
  std::thread([&] { s.reset(); }).join();  // dropped on a thread that is not the node's
  EXPECT_TRUE(eventually([&] { return !has_entry(*a, sid); }));
  auto sent = h.runtime.block_on(session::send_owned_payload(tx, {1}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(to_string(sent.error()), "direct P2P connection failed and relay fallback is disabled");
}

TEST(SessionTransport, OldBindingCannotTouchANewSessionWithTheSameId) {
  Harness h;
  auto a = h.bind({}, false);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sink(io, loopback());
  const std::uint64_t sid = 3;
  std::optional<Session> old_one(Session::open(a, sid, entry(sink.local_endpoint(), v6_pair().a), 0, 0, false));
  auto fresh = Session::open(a, sid, entry(sink.local_endpoint(), v6_pair().a), 0, 0, false);
  EXPECT_EQ(send(h, *old_one, {1}).error().kind, ConnErrorKind::DirectFailed);
  EXPECT_EQ(old_one->protocol_version(), 0);
  old_one.reset();
  std::this_thread::sleep_for(100ms);  // let the retirement run
  EXPECT_TRUE(has_entry(*a, sid));
  EXPECT_TRUE(send(h, fresh, {2}).has_value());
}

TEST(SessionTransport, RelayedSendWhileUnregisteredFailsAndUsesUpTheCounter) {
  Harness h;
  auto a = h.bind({}, false);
  auto sa = Session::open(a, 8, entry(loopback(9), v6_pair().a, 50, true), 0, 0, true);
  auto sent = send(h, sa, {1});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(to_string(sent.error()), "not registered with a relay yet");
  EXPECT_EQ(sa.binding().read([](const types::SessionState& s) { return s.send_counter; }), 51u);
  ASSERT_TRUE(h.register_node(a).has_value());
  EXPECT_TRUE(send(h, sa, {2}).has_value());
  EXPECT_EQ(sa.binding().read([](const types::SessionState& s) { return s.send_counter; }), 52u);
}

TEST(SessionTransport, SendThenRekeySealsThatDatagramWithTheOldKeyOnly) {
  Harness h;
  auto a = h.bind({}, false);
  auto b = h.bind({}, false);
  auto pair = v6_pair();
  const std::uint64_t sid = 21;
  auto sa = Session::open(a, sid, entry(*b->local_addr(), pair.a), 0, 0, false);
  auto sb = Session::open(b, sid, entry(*a->local_addr(), pair.b), 0, 0, false);
  Bytes material(64);
  crypto::random_bytes(material);
  ASSERT_TRUE(h.runtime.block_on(sa.send_then_rekey({1}, material)).has_value());
  EXPECT_EQ(recv_within(h, sb), (Bytes{1}));  // old key
  ASSERT_TRUE(send(h, sa, {2}).has_value());
  EXPECT_FALSE(recv_within(h, sb, 300ms).has_value());  // new key: b has not switched yet
  sb.rekey(material);
  ASSERT_TRUE(send(h, sa, {3}).has_value());
  EXPECT_EQ(recv_within(h, sb), (Bytes{3}));
  // A second re-key changes nothing.
  ASSERT_TRUE(h.runtime.block_on(sa.send_then_rekey({4}, material)).has_value());
  ASSERT_TRUE(send(h, sa, {5}).has_value());
  EXPECT_EQ(recv_within(h, sb), (Bytes{4}));
  EXPECT_EQ(recv_within(h, sb), (Bytes{5}));
}

TEST(SessionTransport, RecvAfterRemovalGivesQueuedPayloadsThenNothing) {
  Harness h;
  auto b = h.bind({}, false);
  auto pair = v6_pair();
  const std::uint64_t sid = 30;
  auto sb = Session::open(b, sid, entry(loopback(9), pair.b), 0, 0, false);
  for (std::uint64_t c = 0; c < 3; ++c) {
    h.runtime.block_on(b->handle_datagram(loopback(9), data_datagram(pair.a, sid, c, {static_cast<std::uint8_t>(c)})));
  }
  // The entry goes: a new session takes over its id, as a fresh handshake for
  // the same id would.
  auto successor = Session::open(b, sid, entry(loopback(9), v6_pair().b), 0, 0, false);
  for (std::uint8_t c = 0; c < 3; ++c) EXPECT_EQ(recv_within(h, sb), (Bytes{c}));
  auto end = h.runtime.block_on(rt::timeout(5s, sb.recv()));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(SessionTransport, ReceiveQueueDropsAndCountsBeyondItsByteBudget) {
  Harness h;
  auto b = h.bind({}, false);
  auto pair = v6_pair();
  const std::uint64_t sid = 31;
  auto sb = Session::open(b, sid, entry(loopback(9), pair.b), 0, 0, false);
  constexpr std::size_t kPayload = 60'000;
  const std::size_t fits = types::RecvBudget::kRecvQueueCap / kPayload;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < fits + 5; ++i) {
    h.runtime.block_on(b->handle_datagram(loopback(9), data_datagram(pair.a, sid, counter++, Bytes(kPayload, 1))));
  }
  EXPECT_EQ(sb.dropped_payloads(), 5u);
  EXPECT_TRUE(recv_within(h, sb).has_value());  // frees room for one more
  h.runtime.block_on(b->handle_datagram(loopback(9), data_datagram(pair.a, sid, counter++, Bytes(kPayload, 2))));
  EXPECT_EQ(sb.dropped_payloads(), 5u);
}

}  // namespace
}  // namespace quillory_core::connection
