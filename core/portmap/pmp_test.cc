// The PCP and NAT-PMP client against scripted gateways on loopback.
#include <gtest/gtest.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/portmap/pmp.h"
#include "core/portmap/test_support.h"
#include "testing/gateways/gateways.h"

namespace pmp = quillory_core::portmap::pmp;
namespace gw = quillory_testing::gateways;
using namespace quillory_base::short_names;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using quillory_core::portmap::SocketV4;
using quillory_core::portmap::test_support::expect_running_until;
using quillory_core::portmap::test_support::loopback;

namespace {

constexpr gw::Ip4 kExternal{198, 51, 100, 20};
constexpr std::uint16_t kPort = 21118;
const pmp::Nonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

class Pmp : public ::testing::Test {
 protected:
  std::unique_ptr<gw::UdpGateway> start(gw::UdpGateway::Script script) {
    auto g = gw::UdpGateway::start("127.0.0.1", 0, std::move(script));
    EXPECT_TRUE(g) << g.error();
    return std::move(*g);
  }
  std::expected<pmp::Granted, pmp::PmpError> pcp(gw::UdpGateway& g, std::uint32_t lifetime = 7200,
                                                 rt::Clock& clock = rt::system_clock()) {
    return runtime_.block_on(
        pmp::pcp_map(clock, loopback(g.port()), kNonce, lifetime, kPort, {address_v4::any(), kPort}));
  }
  std::expected<pmp::Granted, pmp::PmpError> nat_pmp(gw::UdpGateway& g, std::uint32_t lifetime = 7200) {
    return runtime_.block_on(pmp::pmp_map(rt::system_clock(), loopback(g.port()), lifetime, kPort, kPort));
  }
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace

TEST_F(Pmp, PcpGrantFromLoopbackGateway) {
  auto g = start(gw::pcp_router(kExternal, 7200));
  auto r = pcp(*g);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->external, (SocketV4{make_address_v4("198.51.100.20"), kPort}));
  EXPECT_EQ(r->lifetime, 7200u);
  // The socket was bound to 127.0.0.1, which the request names as the client.
  const auto req = g->requests().at(0);
  ASSERT_EQ(req.size(), 60u);
  EXPECT_EQ(std::vector<std::uint8_t>(req.begin() + 20, req.begin() + 24), (std::vector<std::uint8_t>{127, 0, 0, 1}));
}

TEST_F(Pmp, SilenceIsNoAnswerAfterThreeSendsOnTheSchedule) {
  auto g = start(gw::silent());
  rt::ManualClock clock;
  auto call = rt::spawn(runtime_, pmp::pcp_map(clock, loopback(g->port()), kNonce, 7200, kPort, {}), "pcp");
  const std::pair<std::chrono::milliseconds, std::size_t> steps[] = {
      {std::chrono::milliseconds(250), 2}, {std::chrono::milliseconds(500), 3}};
  ASSERT_TRUE(g->log().wait_for(1, std::chrono::seconds(2)));
  for (const auto& [wait, sends] : steps) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(g->log().wait_for(sends, std::chrono::milliseconds(50)));
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(g->log().wait_for(sends, std::chrono::seconds(2)));
  }
  ASSERT_NO_FATAL_FAILURE(expect_running_until(clock, call, std::chrono::seconds(1)));
  auto r = call.block();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no answer");
  EXPECT_EQ(g->log().count(), 3u);
}

TEST_F(Pmp, NatPmpOnlyRouterGivesUnsupportedVersionAtFirstAnswer) {
  auto g = start(gw::nat_pmp_router(kExternal, 7200));
  auto r = pcp(*g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pmp::PmpError::unsupported_version());
  EXPECT_EQ(g->log().count(), 1u);
}

TEST_F(Pmp, ForeignPcpAnswersAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(gw::Bytes&)> spoil;
  };
  const Case cases[] = {
      {"other nonce", [](gw::Bytes& a) { a[24] ^= 0xff; }},
      {"protocol 6", [](gw::Bytes& a) { a[36] = 6; }},
      {"other internal port", [](gw::Bytes& a) { a[41] ^= 1; }},
      {"59 bytes", [](gw::Bytes& a) { a.resize(59); }},
      {"not IPv4-mapped", [](gw::Bytes& a) { a[53] = 1; }},
      {"no answer bit", [](gw::Bytes& a) { a[1] = 1; }},
  };
  for (const auto& c : cases) {
    auto g = start([&c](const gw::Bytes& req) {
      auto bad = gw::pcp_answer(req, 0, 7200, {203, 0, 113, 9}, 1);
      c.spoil(bad);
      return std::vector<gw::Bytes>{bad, gw::pcp_answer(req, 0, 7200, kExternal, kPort)};
    });
    auto r = pcp(*g);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->external.ip, make_address_v4("198.51.100.20")) << c.name;
  }
}

TEST_F(Pmp, RefusalTexts) {
  auto g = start([](const gw::Bytes& req) { return std::vector<gw::Bytes>{gw::pcp_answer(req, 2, 0, {}, 0)}; });
  auto r = pcp(*g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "refused (result 2)");

  auto n = start([](const gw::Bytes& req) { return std::vector<gw::Bytes>{gw::pmp_map_answer(req, 3, 0, 0)}; });
  auto m = nat_pmp(*n);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "refused (result 3)");
  EXPECT_EQ(n->log().count(), 1u);  // no address request followed
}

TEST_F(Pmp, NatPmpMapsThenAsksForTheAddress) {
  auto g = start(gw::nat_pmp_router(kExternal, 3600));
  auto r = nat_pmp(*g);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->external, (SocketV4{make_address_v4("198.51.100.20"), kPort}));
  EXPECT_EQ(r->lifetime, 3600u);
  const auto reqs = g->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], (gw::Bytes{0, 1, 0, 0, 0x52, 0x7e, 0x52, 0x7e, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(reqs[1], (gw::Bytes{0, 0}));
}

TEST_F(Pmp, LateAnswerWithinSecondWaitIsAccepted) {
  int seen = 0;
  auto script = gw::nat_pmp_router(kExternal, 7200);
  auto g = start([&seen, script](const gw::Bytes& req) {
    if (req.size() == 12 && ++seen == 1) return std::vector<gw::Bytes>{};  // the first send goes unanswered
    return script(req);
  });
  auto r = nat_pmp(*g);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(seen, 2);
}

TEST_F(Pmp, NatPmpDeletionIsOneExchangeWithoutAddressRequest) {
  auto g = start(gw::nat_pmp_router(kExternal, 7200));
  auto r = nat_pmp(*g, 0);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(g->log().count(), 1u);
}

TEST_F(Pmp, SendToUnreachableGatewayIsOther) {
  // No route in this namespace beyond loopback.
  auto r = runtime_.block_on(pmp::pcp_map(rt::system_clock(),
                                          boost::asio::ip::udp::endpoint(make_address_v4("192.0.2.1"), 5351), kNonce,
                                          7200, kPort, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, pmp::PmpError::Kind::Other);
  EXPECT_FALSE(r.error().text.empty());
}
