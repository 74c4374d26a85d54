// Mapping attempts against scripted routers: method order, reasons, delays,
// renewal and replacement of the held mapping, non-public addresses.
#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/portmap/round.h"
#include "core/portmap/test_support.h"
#include "testing/gateways/gateways.h"

namespace portmap = quillory_core::portmap;
namespace gw = quillory_testing::gateways;
using namespace quillory_base::short_names;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using portmap::test_support::FakeNode;
using portmap::test_support::lifetime_of;
using portmap::test_support::loopback;
using portmap::test_support::nonce_of;
using std::chrono::seconds;

namespace {

constexpr std::uint16_t kPort = 21118;
constexpr gw::Ip4 kExternal{198, 51, 100, 20};

class Round : public ::testing::Test {
 protected:
  void start_gateway(gw::UdpGateway::Script script) {
    auto g = gw::UdpGateway::start("127.0.0.1", 0, std::move(script));
    ASSERT_TRUE(g) << g.error();
    gateway_ = std::move(*g);
  }
  void start_igd() {
    auto i = gw::FakeIgd::start();
    ASSERT_TRUE(i) << i.error();
    igd_ = std::move(*i);
  }
  portmap::Targets targets() const {
    portmap::Targets t;
    t.ssdp = loopback(igd_ ? igd_->ssdp_port() : silent_ssdp_->port());
    if (gateway_) t.gateway = loopback(gateway_->port());
    return t;
  }
  portmap::Outcome round(std::optional<portmap::Held> held = std::nullopt) {
    return runtime_.block_on(portmap::round(rt::system_clock(), std::move(held), targets(), node_));
  }
  static const portmap::Failed& failed(const portmap::Outcome& o) {
    EXPECT_TRUE(std::holds_alternative<portmap::Failed>(o));
    return std::get<portmap::Failed>(o);
  }
  static const portmap::Mapped& mapped(const portmap::Outcome& o) {
    if (auto* f = std::get_if<portmap::Failed>(&o)) ADD_FAILURE() << f->reason;
    return std::get<portmap::Mapped>(o);
  }

  std::shared_ptr<FakeNode> node_ = std::make_shared<FakeNode>(kPort);
  std::unique_ptr<gw::UdpGateway> gateway_;
  std::unique_ptr<gw::UdpGateway> silent_ssdp_ = *gw::UdpGateway::start("127.0.0.1", 0, gw::silent());
  std::unique_ptr<gw::FakeIgd> igd_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace

TEST_F(Round, PcpMappingRenewsAtHalfLifetime) {
  start_gateway(gw::pcp_router(kExternal, 7200));
  auto o = round();
  const auto& m = mapped(o);
  EXPECT_EQ(m.held.method(), portmap::Method::Pcp);
  EXPECT_EQ(m.held.external().to_string(), "198.51.100.20:21118");
  EXPECT_EQ(m.delay, seconds(3600));
}

TEST_F(Round, NatPmpOnlyRouterFallsBackWithoutReasons) {
  start_gateway(gw::nat_pmp_router(kExternal, 7200));
  auto o = round();
  const auto& m = mapped(o);
  EXPECT_EQ(m.held.method(), portmap::Method::NatPmp);
  EXPECT_EQ(m.delay, seconds(3600));
}

TEST_F(Round, PcpRefusalSkipsNatPmpAndTriesUpnp) {
  start_gateway([](const gw::Bytes& r) {
    if (r[0] == 2) return std::vector<gw::Bytes>{gw::pcp_answer(r, 2, 0, {}, 0)};
    ADD_FAILURE() << "NAT-PMP was tried";
    return std::vector<gw::Bytes>{};
  });
  auto o = round();
  EXPECT_EQ(failed(o).reason, "PCP: refused (result 2); UPnP: no UPnP router");
  start_igd();
  o = round();
  EXPECT_EQ(mapped(o).held.method(), portmap::Method::Upnp);
}

TEST_F(Round, NoGatewayAndNoLanAddress) {
  node_->set_lan(std::nullopt);
  // This namespace has no default route: the routing table gives no gateway.
  auto o = round();
  EXPECT_EQ(failed(o).reason, "no IPv4 gateway; UPnP: no LAN address");
  EXPECT_EQ(failed(o).delay, seconds(600));
}

TEST_F(Round, SilentRouterGivesPcpAndUpnpReasons) {
  start_gateway(gw::silent());
  auto o = round();
  EXPECT_EQ(failed(o).reason, "PCP: no answer; UPnP: no UPnP router");
  EXPECT_EQ(failed(o).delay, seconds(600));
  EXPECT_EQ(gateway_->log().count(), 3u);  // three PCP sends, no NAT-PMP
}

TEST_F(Round, DelaysAreFlooredAndPermanentLeasesChecked) {
  start_gateway(gw::pcp_router(kExternal, 100));
  auto o = round();
  EXPECT_EQ(mapped(o).delay, seconds(60));
  gateway_->set_script(gw::pcp_router(kExternal, 120));
  o = round();
  EXPECT_EQ(mapped(o).delay, seconds(60));

  gateway_->set_script([](const gw::Bytes& r) { return std::vector<gw::Bytes>{gw::pcp_answer(r, 8, 0, {}, 0)}; });
  start_igd();
  igd_->permanent_only(true);
  o = round();
  EXPECT_EQ(mapped(o).held.method(), portmap::Method::Upnp);
  EXPECT_EQ(mapped(o).delay, seconds(1800));
}

TEST_F(Round, NonPublicExternalAddressIsDeletedAndRefused) {
  for (const gw::Ip4 ip : {gw::Ip4{10, 0, 0, 5}, gw::Ip4{100, 64, 1, 1}, gw::Ip4{192, 168, 0, 2}}) {
    start_gateway(gw::pcp_router(ip, 7200));
    auto o = round();
    const auto text = address_v4(ip).to_string();
    EXPECT_EQ(failed(o).reason, "the router has no public address (" + text + ")");
    EXPECT_EQ(failed(o).delay, seconds(1800));
    const auto reqs = gateway_->requests();
    ASSERT_EQ(reqs.size(), 2u) << text;
    EXPECT_EQ(lifetime_of(reqs[1]), 0u);
    EXPECT_EQ(nonce_of(reqs[1]), nonce_of(reqs[0]));
  }
}

TEST_F(Round, RenewalKeepsNonceGatewayAndSuggestsHeldAddress) {
  start_gateway(gw::pcp_router(kExternal, 7200));
  auto first = round();
  auto held = mapped(first).held;
  auto second = round(held);
  EXPECT_EQ(mapped(second).held.method(), portmap::Method::Pcp);
  const auto reqs = gateway_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(nonce_of(reqs[1]), nonce_of(reqs[0]));
  EXPECT_EQ(lifetime_of(reqs[1]), 7200u);
  EXPECT_EQ(gw::Bytes(reqs[1].begin() + 56, reqs[1].end()), (gw::Bytes{198, 51, 100, 20}));
}

TEST_F(Round, FailedRenewalDropsTheMappingWithoutANewOne) {
  start_gateway(gw::pcp_router(kExternal, 7200));
  auto first = round();
  auto held = mapped(first).held;
  gateway_->set_script([](const gw::Bytes& r) { return std::vector<gw::Bytes>{gw::pcp_answer(r, 2, 0, {}, 0)}; });
  auto o = round(held);
  EXPECT_EQ(failed(o).reason, "PCP: refused (result 2)");
  EXPECT_EQ(gateway_->log().count(), 2u);
}

TEST_F(Round, PortChangeDeletesOldMappingAndUsesFreshNonce) {
  start_gateway(gw::pcp_router(kExternal, 7200));
  auto first = round();
  auto held = mapped(first).held;
  node_->set_port(kPort + 1);
  auto second = round(held);
  EXPECT_EQ(mapped(second).held.internal_port(), kPort + 1);
  const auto reqs = gateway_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(lifetime_of(reqs[1]), 0u);
  EXPECT_EQ(nonce_of(reqs[1]), nonce_of(reqs[0]));
  EXPECT_NE(nonce_of(reqs[2]), nonce_of(reqs[0]));
}

TEST_F(Round, UpnpMappingIsReplacedWhenTheLanAddressChanges) {
  start_igd();
  auto first = round();
  auto held = mapped(first).held;
  ASSERT_EQ(held.method(), portmap::Method::Upnp);
  auto renewed = round(held);
  EXPECT_EQ(mapped(renewed).held.method(), portmap::Method::Upnp);
  EXPECT_EQ(igd_->ssdp().log().count(), 3u);  // the renewal did not search again

  node_->set_lan("127.0.0.2");
  auto replaced = round(mapped(renewed).held);
  const auto& m = mapped(replaced);
  EXPECT_EQ(std::get<portmap::HeldUpnp>(m.held).internal_client, make_address_v4("127.0.0.2"));
  EXPECT_EQ(igd_->ssdp().log().count(), 6u);
  std::vector<std::string> names;
  for (const auto& a : igd_->actions()) names.push_back(a.first);
  EXPECT_EQ(names, (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping", "GetExternalIPAddress",
                                             "AddPortMapping", "DeletePortMapping", "GetExternalIPAddress",
                                             "AddPortMapping"}));
}

TEST_F(Round, NodeGoneOrWithoutAddress) {
  start_gateway(gw::pcp_router(kExternal, 7200));
  node_->fail_local_addr();
  auto o = round();
  EXPECT_EQ(failed(o).reason, std::make_error_code(std::errc::bad_file_descriptor).message());
  EXPECT_EQ(failed(o).delay, seconds(600));
  node_.reset();
  o = runtime_.block_on(portmap::round(rt::system_clock(), std::nullopt, targets(), std::weak_ptr<FakeNode>()));
  EXPECT_TRUE(std::holds_alternative<portmap::NodeGone>(o));
  EXPECT_EQ(gateway_->log().count(), 0u);
}
