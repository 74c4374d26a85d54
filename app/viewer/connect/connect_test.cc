// The connect procedure against real nodes on loopback inside the test's own
// network namespace, with the relay double for registration and rendezvous and
// a real discovery beacon whose table is fed announcements directly. The
// node's waits (3 s for an answer) and the LAN limit (1.5 s) run on the
// system clock.

#include "app/viewer/connect/connect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "app/shared/account/account.h"
#include "app/shared/i18n/i18n.h"
#include "app/viewer/connect/known_peers.h"
#include "base/log/log.h"
#include "base/short_names.h"
#include "core/connection/test_support.h"
#include "core/discovery/announce.h"
#include "testing/env.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"

namespace quillory::connect {
namespace {

namespace conn = quillory_core::connection;
namespace discovery = quillory_core::discovery;
namespace relay = quillory_testing::relay;
using conn::node::Node;
using conn::test_support::AcceptLoop;
using conn::test_support::loopback;
using quillory_core::config::NetworkMode;
using quillory_proto::DeviceId;
using Endpoint = ip::udp::endpoint;
using namespace std::chrono_literals;

constexpr const char kRelay[] = "Relay.Test:21116";

// A UDP socket that only listens: an announced address where nobody answers.
class SilentPeer {
 public:
  SilentPeer() : socket_(io_) {
    socket_.open(ip::udp::v4());
    socket_.bind(loopback(0));
  }
  Endpoint addr() const { return socket_.local_endpoint(); }
  // Datagrams that have arrived so far (does not wait).
  std::size_t drain() {
    std::size_t n = 0;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      std::vector<std::uint8_t> buf(65536);
      Endpoint from;
      socket_.receive_from(asio::buffer(buf), from);
      ++n;
    }
    return n;
  }

 private:
  asio::io_context io_;
  ip::udp::socket socket_;
};

// Captures the log lines of this test program.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    quillory_base::log::set_sinks({sink_});
  }
  ~LogCapture() { quillory_base::log::set_sinks({}); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& line : sink_->last_formatted()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& line : sink_->last_formatted()) out += line;
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

struct Net : conn::test_support::Harness {
  quillory::account::Account account;  // signed out, not a guest
  quillory_testing::TempDir dir;
  fs::path peers = dir.path() / "known_peers.json";
  std::mutex pin_writers;  // the writers' lock of `peers`

  std::shared_ptr<Node> bind_at(Endpoint at, NetworkMode mode = NetworkMode::Auto) {
    auto n = Node::bind_with_identity_creds(
        runtime, at, relay->addr(), quillory_core::crypto::Identity::generate(), {}, "util-test", mode);
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
  }
  DeviceId registered(const std::shared_ptr<Node>& n) {
    auto id = register_node(n);
    if (!id) throw std::runtime_error(conn::to_string(id.error()));
    return *id;
  }
  ConnectResult connect(const std::shared_ptr<Node>& viewer, std::string target,
                        std::shared_ptr<discovery::Discovery> d = nullptr,
                        NetworkMode mode = NetworkMode::Auto) {
    return runtime.block_on(
        connect_target(account, pin_writers, peers, viewer, kRelay, std::move(target), std::move(d), mode));
  }
  std::optional<Endpoint> resolve(std::string target) {
    return runtime.block_on(resolve_direct_target(std::move(target)));
  }
};

// A registered host with its accept loop and a registered viewer.
struct Pair : Net {
  std::shared_ptr<Node> host = bind_at(loopback(0));
  std::shared_ptr<Node> viewer = bind_at(loopback(0));
  AcceptLoop accept{runtime, host};
  DeviceId host_id = registered(host);
  DeviceId viewer_id = registered(viewer);

  Endpoint host_addr() const { return loopback(host->local_addr()->port()); }
  std::size_t connects_seen() const {
    std::size_t n = 0;
    for (const auto& r : relay->received()) n += r.kind == relay::Received::Kind::Connect ? 1 : 0;
    return n;
  }
  // A beacon of the viewer's that has heard the host announce `addr`.
  std::shared_ptr<discovery::Discovery> heard_at(Endpoint addr) {
    if (auto r = quillory_testing::route_multicast_on_loopback(); !r) throw std::runtime_error(r.error());
    auto d = discovery::Discovery::start(runtime.executor(), "viewer", viewer_id.value(),
                                         viewer->identity().public_key, viewer->local_addr()->port());
    if (!d) throw std::runtime_error(d.error().message());
    discovery::Announce a{.id = host_id.value(),
                          .name = "host",
                          .node_port = addr.port(),
                          .pubkey = host->identity().public_key,
                          .nonce = 0x1234};
    (*d)->on_datagram(discovery::encode_announce(a), Endpoint(addr.address(), 40000));
    return *d;
  }
};

// ------------------------------------------------------------------ direct targets

TEST(ResolveDirectTarget, AddressesAndHostNames) {
  Net n;
  const struct {
    const char* text;
    std::optional<Endpoint> want;
  } cases[] = {
      {"127.0.0.1", Endpoint(ip::make_address("127.0.0.1"), 21118)},
      {"10.1.2.3:4000", Endpoint(ip::make_address("10.1.2.3"), 4000)},
      {"[::1]:7", Endpoint(ip::make_address("::1"), 7)},
      {"::1", Endpoint(ip::make_address("::1"), 21118)},
      {"fe80::1", Endpoint(ip::make_address("fe80::1"), 21118)},
      {"localhost:80", Endpoint(ip::make_address("127.0.0.1"), 80)},  // from the hosts file
      {"localhost", std::nullopt},                                    // neither "." nor ":"
      {"nothing.invalid", std::nullopt},
      {"nothing.invalid:80", std::nullopt},
      {"127.0.0.1:99999", std::nullopt},
      {"123.456.789", std::nullopt},  // not an address the resolver knows: a device id after all
      {"100.000.001", Endpoint(ip::make_address("100.0.0.1"), 21118)},  // the resolver's short IPv4 form
      {"123456789", std::nullopt},
      {"123 456 789", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(n.resolve(c.text), c.want) << c.text;
}

TEST(ConnectTarget, BareIpv4UsesPort21118AndNeverWritesPins) {
  Net n;
  auto host = n.bind_at(loopback(kDefaultDirectPort));
  AcceptLoop accept(n.runtime, host);
  auto viewer = n.bind_at(loopback(0));
  auto c = n.connect(viewer, " 127.0.0.1 ");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->label, "127.0.0.1:21118");
  EXPECT_FALSE(c->session.via_relay());
  EXPECT_EQ(c->session.peer_pubkey(), host->identity().public_key);
  EXPECT_TRUE(conn::test_support::eventually([&] { return accept.count() == 1; }));
  EXPECT_FALSE(fs::exists(n.peers));
}

TEST(ConnectTarget, AddressWithPortOrHostNameConnectsThere) {
  Net n;
  auto host = n.bind_at(loopback(0));
  AcceptLoop accept(n.runtime, host);
  auto viewer = n.bind_at(loopback(0));
  const auto port = std::to_string(host->local_addr()->port());
  for (const std::string& target : {"127.0.0.1:" + port, "localhost:" + port}) {
    auto c = n.connect(viewer, target);
    ASSERT_TRUE(c) << target << ": " << c.error();
    EXPECT_EQ(c->label, "127.0.0.1:" + port);
    EXPECT_EQ(c->session.peer_pubkey(), host->identity().public_key);
  }
  EXPECT_FALSE(fs::exists(n.peers));
}

TEST(ConnectTarget, SilentDirectAddressGivesTheNodesOwnText) {
  Net n;
  auto viewer = n.bind_at(loopback(0));
  SilentPeer nobody;
  auto c = n.connect(viewer, "127.0.0.1:" + std::to_string(nobody.addr().port()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), conn::to_string(conn::ConnError::of(conn::ConnErrorKind::DirectFailed)));
  EXPECT_FALSE(fs::exists(n.peers));
}

TEST(ConnectTarget, NeitherAddressNorDeviceIdIsBadTarget) {
  Net n;
  auto viewer = n.bind_at(loopback(0));
  const std::string bad(i18n::t("err.badTarget"));
  for (const char* target : {"nothing.invalid", "nothing.invalid:21118", "12345678", "1234567890",
                             "012345678", "", "   ", "host-without-dots"}) {
    auto c = n.connect(viewer, target);
    ASSERT_FALSE(c) << target;
    EXPECT_EQ(c.error(), bad) << target;
  }
}

// ------------------------------------------------------------------ device ids and pins

TEST(ConnectTarget, DeviceIdSpellingsReachTheSamePeerAndTheFirstPins) {
  Pair p;
  ASSERT_EQ(p.host_id.value(), 100000001u);
  auto first = p.connect(p.viewer, "100000001");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->label, "100 000 001");
  const auto pin = known_peer(p.peers, kRelay, p.host_id);
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->key, p.host->identity().public_key);
  EXPECT_TRUE(pin->v6);
  for (const char* target : {" 100 000 001 ", "100-000-001", "id: 100.000.001", "\t100 000-001\n"}) {
    auto c = p.connect(p.viewer, target);
    ASSERT_TRUE(c) << target << ": " << c.error();
    EXPECT_EQ(c->label, "100 000 001") << target;
    EXPECT_EQ(c->session.peer_pubkey(), p.host->identity().public_key);
  }
  EXPECT_EQ(known_peer(p.peers, kRelay, p.host_id), pin);
  EXPECT_EQ(load_peer_keys(p.peers).size(), 2u);  // the entry and its mark
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Also when the peer is heard on the LAN: the node reports a mismatch only
// when its 3 s answer wait ends, so the 1.5 s LAN attempt gives way to the
// relay stage, which meets the same key.
TEST(ConnectTarget, ChangedKeyIsIdentityChangedAndKeepsThePin) {
  for (const bool heard_on_lan : {false, true}) {
    Pair p;
    const auto other = quillory_core::crypto::Identity::generate().public_key;
    pin_peer_key(p.pin_writers, p.peers, kRelay, p.host_id, other, true);
    const std::string before = read_all(p.peers);
    auto heard = heard_on_lan ? p.heard_at(p.host_addr()) : nullptr;
    auto c = p.connect(p.viewer, "100 000 001", heard);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "IDENTITY_CHANGED:100 000 001") << heard_on_lan;
    EXPECT_EQ(read_all(p.peers), before);
    EXPECT_EQ(p.accept.count(), 0u);
  }
}

TEST(ConnectTarget, ProtocolFiveAnswerFromAPeerMarkedV6IsADowngrade) {
  Net n;
  std::shared_ptr<Node> host;
  {
    quillory_testing::ScopedEnv v5("QUILLORY_V6", "0");
    host = n.bind_at(loopback(0));
  }
  ASSERT_EQ(host->max_version(), 5);
  AcceptLoop accept(n.runtime, host);
  auto viewer = n.bind_at(loopback(0));
  const auto host_id = n.registered(host);
  n.registered(viewer);
  pin_peer_key(n.pin_writers, n.peers, kRelay, host_id, host->identity().public_key, true);
  auto c = n.connect(viewer, host_id.to_string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), std::string(i18n::t("err.downgrade")));
  // Without the mark the same peer is taken with protocol 5, and no mark is added.
  forget_peer_key(n.pin_writers, n.peers, kRelay, host_id);
  auto first = n.connect(viewer, host_id.to_string());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->session.protocol_version(), 5);
  EXPECT_EQ(known_peer(n.peers, kRelay, host_id), (PeerKey{host->identity().public_key, false}));
}

TEST(ConnectTarget, RelayStageErrorIsTheNodesText) {
  Net n;
  auto viewer = n.bind_at(loopback(0));  // never registered
  auto c = n.connect(viewer, "123 456 789");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), conn::to_string(conn::ConnError::of(conn::ConnErrorKind::NotRegistered)));
  EXPECT_FALSE(fs::exists(n.peers));
}

// ------------------------------------------------------------------ same-LAN fast path

TEST(LanFastPath, PinnedPeerHeardOnTheLanIsReachedDirectlyWithoutTheRelay) {
  Pair p;
  LogCapture logs;
  pin_peer_key(p.pin_writers, p.peers, kRelay, p.host_id, p.host->identity().public_key, true);
  auto heard = p.heard_at(p.host_addr());
  auto c = p.connect(p.viewer, "100000001", heard);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->label, "100 000 001");
  EXPECT_FALSE(c->session.via_relay());
  EXPECT_EQ(p.connects_seen(), 0u);
  EXPECT_EQ(logs.count("same-LAN fast path: connected directly (discovery match) addr=" +
                       conn::test_support::loopback(p.host_addr().port()).address().to_string() + ":" +
                       std::to_string(p.host_addr().port()) + " id=100 000 001"),
            1u)
      << logs.all();
}

TEST(LanFastPath, SilentLanAddressFallsBackToTheRelayAndLogsOnce) {
  Pair p;
  LogCapture logs;
  pin_peer_key(p.pin_writers, p.peers, kRelay, p.host_id, p.host->identity().public_key, true);
  SilentPeer silent;
  auto heard = p.heard_at(silent.addr());
  const auto start = std::chrono::steady_clock::now();
  auto c = p.connect(p.viewer, "100000001", heard);
  ASSERT_TRUE(c) << c.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLanAttemptLimit);
  EXPECT_EQ(c->label, "100 000 001");
  EXPECT_GT(silent.drain(), 0u);  // the LAN attempt was made
  EXPECT_EQ(p.connects_seen(), 1u);
  EXPECT_EQ(logs.count("LAN fast path failed — falling back to the relay rendezvous addr=127.0.0.1:" +
                       std::to_string(silent.addr().port())),
            1u)
      << logs.all();
  EXPECT_EQ(logs.count("same-LAN fast path"), 0u);
}

TEST(LanFastPath, NotTriedInRelayOnlyModeOrWithoutAnExpectedKey) {
  for (const bool pinned : {true, false}) {
    Pair p;
    LogCapture logs;
    if (pinned) pin_peer_key(p.pin_writers, p.peers, kRelay, p.host_id, p.host->identity().public_key, true);
    SilentPeer silent;
    auto heard = p.heard_at(silent.addr());
    const auto mode = pinned ? NetworkMode::RelayOnly : NetworkMode::Auto;
    auto c = p.connect(p.viewer, "100000001", heard, mode);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(silent.drain(), 0u) << pinned;
    EXPECT_EQ(p.connects_seen(), 1u);
    EXPECT_EQ(logs.count("LAN fast path"), 0u) << logs.all();
    // Without a pin the session's key is pinned now.
    EXPECT_EQ(known_peer(p.peers, kRelay, p.host_id)->key, p.host->identity().public_key);
  }
}

TEST(LanFastPath, UnrelatedLanPeerIsSkippedWithoutALogLine) {
  Pair p;
  LogCapture logs;
  pin_peer_key(p.pin_writers, p.peers, kRelay, p.host_id, p.host->identity().public_key, true);
  auto heard = p.heard_at(p.host_addr());
  // Pin a second id the beacon never heard of; the connect to it goes to the relay.
  const DeviceId unknown = *DeviceId::create(999999999);
  pin_peer_key(p.pin_writers, p.peers, kRelay, unknown, p.host->identity().public_key, true);
  auto c = p.connect(p.viewer, "999 999 999", heard);
  ASSERT_FALSE(c);
  EXPECT_EQ(logs.count("LAN fast path"), 0u) << logs.all();
  EXPECT_EQ(p.connects_seen(), 1u);
}

}  // namespace
}  // namespace quillory::connect
