// Rendezvous across NAT routers: two hosts, each behind a router namespace
// with nftables masquerading, and the relay double in a "public" namespace
// on a bridge that joins the routers' WAN sides. Nothing leaves these
// namespaces (the test program itself runs in a private one).
//
//   qha (10.1.0.2) — qra [NAT] 198.51.100.2 ─┐
//                                            br0 198.51.100.1 (qpub: relay)
//   qhb (10.2.0.2) — qrb [NAT] 198.51.100.3 ─┘
//
// The port-preserving router keeps the host's port outside and forwards
// whatever arrives there (endpoint-independent NAT): punches meet. `masquerade
// random` draws a new port per destination and lets in only answers:
// punches miss and the session stays relayed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "base/short_names.h"
#include "core/connection/session.h"
#include "core/connection/test_support.h"
#include "testing/netns_topology.h"

namespace quillory_core::connection {
namespace {

namespace proto = quillory_proto;
using namespace test_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRelayIp = "198.51.100.1";

using quillory_testing::InNetns;

enum class Nat { PortPreserving, Random };

// The five namespaces and their wiring; removed again on destruction.
class Topology {
 public:
  explicit Topology(Nat nat) {
    pub_ = net_.add_namespace("qpub");
    ra_ = net_.add_namespace("qra");
    rb_ = net_.add_namespace("qrb");
    ha_ = net_.add_namespace("qha");
    hb_ = net_.add_namespace("qhb");
    net_.bridge(pub_, "br0", std::string(kRelayIp) + "/24");
    router(ra_, ha_, "pa", "198.51.100.2", "10.1.0", nat);
    router(rb_, hb_, "pb", "198.51.100.3", "10.2.0", nat);
  }

  // UDP datagrams the router forwarded from its LAN host to anything but the relay.
  std::uint64_t non_relay_packets(bool a) const {
    const auto out = net_.exec(a ? ra_ : rb_, {"nft", "list", "chain", "ip", "qcount", "qfwd"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("packets ([0-9]+)"))) throw std::runtime_error(out);
    return std::stoull(m[1]);
  }

  std::string pub_, ra_, rb_, ha_, hb_;

 private:
  void router(const std::string& r, const std::string& h, const std::string& port, const std::string& wan,
              const std::string& lan, Nat nat) {
    net_.veth({r, "wan", wan + "/24", ""}, {pub_, port, "", "br0"});
    net_.veth({r, "lan", lan + ".1/24", ""}, {h, "eth0", lan + ".2/24", ""});
    net_.default_route(h, lan + ".1");
    net_.exec(r, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    auto with = [&](std::vector<std::string> rest) {
      rest.insert(rest.begin(), "nft");
      net_.exec(r, rest);
    };
    with({"add", "table", "ip", "nat"});
    with({"add", "chain", "ip", "nat", "post", "{ type nat hook postrouting priority 100 ; }"});
    if (nat == Nat::Random) {
      with({"add", "rule", "ip", "nat", "post", "oifname", "wan", "masquerade", "random"});
    } else {
      // Endpoint-independent mapping and filtering: the external port is the
      // host's own port whatever the destination, and anything arriving at
      // it reaches the host. (Plain masquerade would re-map a port that a
      // peer's early probe had already tied to the router itself.)
      with({"add", "rule", "ip", "nat", "post", "oifname", "wan", "masquerade"});
      with({"add", "chain", "ip", "nat", "pre", "{ type nat hook prerouting priority -100 ; }"});
      with({"add", "rule", "ip", "nat", "pre", "iifname", "wan", "udp", "dport", "1024-65535", "dnat", "to",
            lan + ".2"});
    }
    with({"add", "table", "ip", "qcount"});
    with({"add", "chain", "ip", "qcount", "qfwd", "{ type filter hook forward priority 0 ; }"});
    with({"add", "rule", "ip", "qcount", "qfwd", "iifname", "lan", "ip", "daddr", "!=", kRelayIp, "meta", "l4proto",
          "udp", "counter"});
  }
  quillory_testing::Topology net_;
};

struct NatPair {
  Topology topo;
  rt::Runtime runtime{{.worker_threads = 2, .name = "nat"}};
  std::unique_ptr<relay::RelayDouble> relay;
  std::shared_ptr<Node> viewer;  // behind router a
  std::shared_ptr<Node> host;    // behind router b
  std::uint32_t host_id = 0;
  std::unique_ptr<AcceptLoop> accept;

  NatPair(Nat nat, config::NetworkMode viewer_mode, config::NetworkMode host_mode) : topo(nat) {
    {
      InNetns in(topo.pub_);
      relay::RelayOptions o;
      o.listen = Endpoint(ip::make_address(kRelayIp), 0);
      auto r = relay::RelayDouble::start(o);
      if (!r) throw std::runtime_error(r.error());
      relay = std::move(*r);
    }
    viewer = bind_in(topo.ha_, viewer_mode);
    host = bind_in(topo.hb_, host_mode);
    auto id = runtime.block_on(host->register_at_relay());
    if (!id) throw std::runtime_error("host register: " + to_string(id.error()));
    host_id = id->value();
    auto vid = runtime.block_on(viewer->register_at_relay());
    if (!vid) throw std::runtime_error("viewer register: " + to_string(vid.error()));
    accept = std::make_unique<AcceptLoop>(runtime, host);
  }

  std::shared_ptr<Node> bind_in(const std::string& ns, config::NetworkMode mode) {
    InNetns in(ns);
    auto n = Node::bind_with_identity_creds(runtime, Endpoint(ip::address_v4::any(), 0), relay->addr(),
                                            crypto::Identity::generate(), {}, "nat-test", mode);
    if (!n) throw std::runtime_error(n.error().message());
    return *n;
  }

  std::expected<session::Session, ConnError> connect(const char* label) {
    const auto start = Clock::now();
    auto s = runtime.block_on(viewer->connect_with(*proto::DeviceId::create(host_id), std::nullopt, true));
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (s) {
      const auto rtt = runtime.block_on(round_trip_ms(*s));
      std::printf("connect_time %s: %.1f ms (%s path, rtt %.3f ms)\n", label, took,
                  s->via_relay() ? "relayed" : "direct", rtt.value_or(-1));
    }
    return s;
  }
};

TEST(NatRendezvous, EndpointIndependentNatGivesADirectSession) {
  NatPair p(Nat::PortPreserving, config::NetworkMode::Auto, config::NetworkMode::Auto);
  auto s = p.connect("rendezvous port-preserving NAT");
  ASSERT_TRUE(s) << to_string(s.error());
  EXPECT_FALSE(s->via_relay());
  // The direct path is each other's public address.
  EXPECT_EQ(s->peer_addr()->address(), ip::make_address("198.51.100.3"));
  EXPECT_GT(p.topo.non_relay_packets(true), 0u);
  const auto relayed_before = p.relay->relayed_count();
  EXPECT_TRUE(p.runtime.block_on(round_trip_ms(*s)));
  EXPECT_EQ(p.relay->relayed_count(), relayed_before);
}

TEST(NatRendezvous, RandomPortNatIsRelayedInAutoMode) {
  NatPair p(Nat::Random, config::NetworkMode::Auto, config::NetworkMode::Auto);
  auto s = p.connect("rendezvous random-port NAT");
  ASSERT_TRUE(s) << to_string(s.error());
  EXPECT_TRUE(s->via_relay());
  const auto relayed_before = p.relay->relayed_count();
  EXPECT_TRUE(p.runtime.block_on(round_trip_ms(*s)));
  EXPECT_GT(p.relay->relayed_count(), relayed_before);
}

TEST(NatRendezvous, RandomPortNatInP2pOnlyModeIsDirectFailed) {
  NatPair p(Nat::Random, config::NetworkMode::P2pOnly, config::NetworkMode::Auto);
  auto s = p.connect("p2p-only");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ConnErrorKind::DirectFailed);
}

TEST(NatRendezvous, RelayOnlySendsNoPunchAtAll) {
  NatPair p(Nat::PortPreserving, config::NetworkMode::RelayOnly, config::NetworkMode::RelayOnly);
  auto s = p.connect("relay-only");
  ASSERT_TRUE(s) << to_string(s.error());
  EXPECT_TRUE(s->via_relay());
  std::this_thread::sleep_for(200ms);  // longer than any punch burst
  EXPECT_EQ(p.topo.non_relay_packets(true), 0u);
  EXPECT_EQ(p.topo.non_relay_packets(false), 0u);
}

}  // namespace
}  // namespace quillory_core::connection
