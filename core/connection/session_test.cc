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

// Two nodes on the system clock, both registered at the relay double.
struct RegisteredPair {
  std::shared_ptr<Node> a, b;
  quillory_proto::DeviceId ida, idb;
};
std::optional<RegisteredPair> registered_pair(Harness& h) {
  auto a = h.bind({}, false);
  auto b = h.bind({}, false);
  auto ida = h.register_node(a);
  auto idb = h.register_node(b);
  if (!ida || !idb) return std::nullopt;
  return RegisteredPair{std::move(a), std::move(b), *ida, *idb};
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
  auto nodes = registered_pair(h);
  ASSERT_TRUE(nodes);
  auto& [a, b, ida, idb] = *nodes;
  const std::uint64_t sid = node::new_session_id();
  h.relay->add_session(sid, ida.value(), idb.value());
  auto pair = v5_pair(*a, *b, sid);
  const Endpoint nowhere(boost::asio::ip::make_address("192.0.2.9"), 9);  // never used while relayed
  auto sa = Session::open(a, sid, entry(nowhere, pair.a, 0, true), idb.value(), 0, true);
  auto sb = Session::open(b, sid, entry(nowhere, pair.b, 0, true), ida.value(), 0, true);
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

// A node on the system clock with session `sid` open towards loopback port 9
// under fresh protocol-6 keys, fed Data datagrams as if that peer sent them.
struct FedSession {
  FedSession(Harness& harness, std::uint64_t id)
      : h(harness),
        node(h.bind({}, false)),
        sid(id),
        session(Session::open(node, sid, entry(loopback(9), keys.b), 0, 0, false)) {}
  void feed(std::uint64_t counter, Bytes plain) {
    const Bytes datagram = data_datagram(keys.a, sid, counter, std::move(plain));
    h.runtime.block_on(node->handle_datagram(loopback(9), datagram));
  }

  Harness& h;
  std::shared_ptr<Node> node;
  CryptoPair keys = v6_pair();
  std::uint64_t sid;
  Session session;
};

TEST(SessionTransport, RecvAfterRemovalGivesQueuedPayloadsThenNothing) {
  Harness h;
  FedSession fed(h, 30);
  for (std::uint64_t c = 0; c < 3; ++c) fed.feed(c, {static_cast<std::uint8_t>(c)});
  // The entry goes: a new session takes over its id, as a fresh handshake for
  // the same id would.
  auto successor = Session::open(fed.node, fed.sid, entry(loopback(9), v6_pair().b), 0, 0, false);
  for (std::uint8_t c = 0; c < 3; ++c) EXPECT_EQ(recv_within(h, fed.session), (Bytes{c}));
  auto end = h.runtime.block_on(rt::timeout(5s, fed.session.recv()));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(SessionTransport, ReceiveQueueDropsAndCountsBeyondItsByteBudget) {
  Harness h;
  FedSession fed(h, 31);
  constexpr std::size_t kPayload = 60'000;
  const std::size_t fits = types::RecvBudget::kRecvQueueCap / kPayload;
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < fits + 5; ++i) fed.feed(counter++, Bytes(kPayload, 1));
  EXPECT_EQ(fed.session.dropped_payloads(), 5u);
  EXPECT_TRUE(recv_within(h, fed.session).has_value());  // frees room for one more
  fed.feed(counter++, Bytes(kPayload, 2));
  EXPECT_EQ(fed.session.dropped_payloads(), 5u);
}

// ------------------------------------------------------------------ batches

// A plain loopback socket that takes datagrams as they come, one per read.
class Sink {
 public:
  Sink() : socket_(io_, loopback()) {
    const int big = 16 * 1024 * 1024;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  }
  Endpoint addr() const { return socket_.local_endpoint(); }
  // Datagrams in arrival order until `want` came or none came for 5 s.
  std::vector<Bytes> take(std::size_t want) {
    std::vector<Bytes> got;
    std::vector<std::uint8_t> buf(65536);
    while (got.size() < want) {
      pollfd pfd{socket_.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      const std::size_t n = socket_.receive(boost::asio::buffer(buf));
      got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
};

// Payloads of the given sizes, each with contents of its own.
std::vector<Bytes> payloads_of(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes p(sizes[i]);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(i * 31 + j);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::size_t> repeat(std::size_t size, std::size_t n, std::vector<std::size_t> then = {}) {
  std::vector<std::size_t> out(n, size);
  out.insert(out.end(), then.begin(), then.end());
  return out;
}

struct BatchCase {
  const char* name;
  std::vector<std::size_t> sizes;
};

// Equal runs closed by a shorter datagram and broken by a longer one, empty
// payloads, and batches beyond one sealing chunk (32), one system call and
// one segmented message (64), and beyond the segmented byte limit.
const std::vector<BatchCase>& batch_cases() {
  static const std::vector<BatchCase> cases = {
      {"mixed runs", {1200, 1200, 1200, 700, 1200, 1200, 1, 1400, 1400, 1400, 1400, 90, 0, 1200}},
      {"one empty payload", {0}},
      {"empty payloads in a run", {500, 500, 0, 0, 500, 500}},
      {"33 equal", repeat(1200, 33)},
      {"65 equal then a shorter", repeat(1000, 65, {999})},
      {"150 equal, longer ones between", [] {
         auto v = repeat(1200, 70, {1201});
         auto more = repeat(1200, 79);
         v.insert(v.end(), more.begin(), more.end());
         return v;
       }()},
      {"large datagrams past the byte limit", repeat(9000, 20, {9001, 100, 100, 100})},
      {"largest datagrams", repeat(60'000, 3, {1})},
  };
  return cases;
}

std::optional<std::uint64_t> send_counter_of(Session& s) {
  return s.binding().read([](const types::SessionState& st) { return st.send_counter; });
}

// Sends each case as one batch between single sends to a plain socket: the
// datagrams on the wire are, byte for byte and in order, those of sending
// every payload one by one, and the counter ends where one-by-one sends
// would leave it.
void expect_batches_as_single_sends(Harness& h, const std::shared_ptr<Node>& a) {
  Sink sink;
  const std::uint64_t sid = 91;
  constexpr std::uint64_t kStart = 7000;
  auto pair = v6_pair();
  auto sa = Session::open(a, sid, entry(sink.addr(), pair.a, kStart), 0, 0, false);
  std::uint64_t counter = kStart;
  for (const auto& c : batch_cases()) {
    SCOPED_TRACE(c.name);
    const auto payloads = payloads_of(c.sizes);
    std::vector<Bytes> want;
    want.push_back(data_datagram(pair.a, sid, counter++, {0xee}));
    for (const auto& p : payloads) want.push_back(data_datagram(pair.a, sid, counter++, p));
    want.push_back(data_datagram(pair.a, sid, counter++, {0xef}));

    std::vector<Bytes> got;
    std::thread reader([&] { got = sink.take(want.size()); });
    const bool before = send(h, sa, {0xee}).has_value();
    const bool batch = h.runtime.block_on(sa.send_batch(payloads)).has_value();
    const bool after = send(h, sa, {0xef}).has_value();
    reader.join();
    EXPECT_TRUE(before && batch && after);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "datagram " << i;
    EXPECT_EQ(send_counter_of(sa), counter);
  }
}

TEST(SessionBatch, BatchesGoOnTheWireAsSingleSendsWould) {
  Harness h;
  auto a = h.bind({}, false);
  expect_batches_as_single_sends(h, a);
  // This kernel segments (the fallback below is a separate path).
  EXPECT_TRUE(a->segmenting_sends());
}

TEST(SessionBatch, RefusedSegmentationFallsBackToOneDatagramPerMessage) {
  Harness h;
  auto a = h.bind({}, false);
  // Without transmit checksums the kernel refuses segmented sends.
  const auto socket = a->primary_socket().lock();
  ASSERT_TRUE(socket);
  const int on = 1;
  ASSERT_EQ(::setsockopt(socket->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  ASSERT_TRUE(a->segmenting_sends());
  expect_batches_as_single_sends(h, a);
  EXPECT_FALSE(a->segmenting_sends());
}

TEST(SessionBatch, BatchesRoundTripBetweenSessionsInOrder) {
  Harness h;
  auto nodes = registered_pair(h);
  ASSERT_TRUE(nodes);
  auto& [a, b, ida, idb] = *nodes;
  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "relayed" : "direct");
    const std::uint64_t sid = node::new_session_id();
    if (relayed) h.relay->add_session(sid, ida.value(), idb.value());
    auto pair = v5_pair(*a, *b, sid);
    auto sa = Session::open(a, sid, entry(*b->local_addr(), pair.a, 0, relayed), idb.value(), 0, relayed);
    auto sb = Session::open(b, sid, entry(*a->local_addr(), pair.b, 0, relayed), ida.value(), 0, relayed);
    std::uint64_t sent = 0;
    for (const auto& c : batch_cases()) {
      SCOPED_TRACE(c.name);
      // The relay double forwards from a default-sized socket buffer: through
      // it only batches that buffer holds (its path differs in framing only).
      if (relayed && (c.sizes.size() > 33 || c.sizes.front() > 9000)) continue;
      const auto payloads = payloads_of(c.sizes);
      auto receiving = rt::spawn(
          h.runtime,
          [](Session& rx, std::size_t n) -> boost::asio::awaitable<std::vector<Bytes>> {
            std::vector<Bytes> got;
            while (got.size() < n) {
              auto p = co_await rt::timeout(5s, rx.recv());
              if (!p || !*p) break;
              got.push_back(std::move(**p));
            }
            co_return got;
          }(sb, payloads.size()),
          "batch receiver");
      ASSERT_TRUE(h.runtime.block_on(sa.send_batch(payloads)).has_value());
      sent += payloads.size();
      const auto got = receiving.block();
      ASSERT_EQ(got.size(), payloads.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == payloads[i]) << "payload " << i;
      EXPECT_EQ(send_counter_of(sa), sent);
      EXPECT_EQ(sb.dropped_payloads(), 0u);
    }
  }
}

TEST(SessionBatch, BatchToAGoneSessionFailsAndSendsNothing) {
  Harness h;
  auto a = h.bind({}, false);
  Sink sink;
  const std::uint64_t sid = 13;
  std::optional<Session> s(Session::open(a, sid, entry(sink.addr(), v6_pair().a), 0, 0, false));
  auto tx = s->sender();
  s.reset();
  ASSERT_TRUE(eventually([&] { return !has_entry(*a, sid); }));
  auto sent = h.runtime.block_on(session::send_batch_payloads(tx, payloads_of({10, 10, 10})));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ConnErrorKind::DirectFailed);
  // Nothing to send stays a success, as no sends at all would be.
  EXPECT_TRUE(h.runtime.block_on(session::send_batch_payloads(tx, {})).has_value());
  // The next datagram the socket sees is one sent after the failed batch.
  auto other = Session::open(a, sid + 1, entry(sink.addr(), v6_pair().a), 0, 0, false);
  ASSERT_TRUE(send(h, other, {5}).has_value());
  const auto got = sink.take(1);
  ASSERT_EQ(got.size(), 1u);
  const auto msg = proto::decode_peer_msg(got.front());
  ASSERT_TRUE(msg && std::holds_alternative<proto::peer::Data>(*msg));
  EXPECT_EQ(std::get<proto::peer::Data>(*msg).session, sid + 1);
}

TEST(SessionBatch, RelayedBatchWhileUnregisteredFailsAndUsesUpItsCounters) {
  Harness h;
  auto a = h.bind({}, false);
  auto sa = Session::open(a, 8, entry(loopback(9), v6_pair().a, 50, true), 0, 0, true);
  auto sent = h.runtime.block_on(sa.send_batch(payloads_of({1, 2, 3})));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(to_string(sent.error()), "not registered with a relay yet");
  EXPECT_EQ(send_counter_of(sa), 53u);
  EXPECT_TRUE(h.runtime.block_on(sa.send_batch({})).has_value());
  EXPECT_EQ(send_counter_of(sa), 53u);
  ASSERT_TRUE(h.register_node(a).has_value());
  EXPECT_TRUE(h.runtime.block_on(sa.send_batch(payloads_of({4, 5}))).has_value());
  EXPECT_EQ(send_counter_of(sa), 55u);
}

}  // namespace
}  // namespace quillory_core::connection
