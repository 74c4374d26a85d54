// The UPnP IGD client against a scripted IGD (SSDP and HTTP on loopback).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/rt/rt.h"
#include "base/short_names.h"
#include "core/portmap/test_support.h"
#include "core/portmap/upnp.h"
#include "testing/gateways/gateways.h"

namespace upnp = quillory_core::portmap::upnp;
namespace gw = quillory_testing::gateways;
using namespace quillory_base::short_names;
using boost::asio::ip::address_v4;
using quillory_core::portmap::SocketV4;
using quillory_core::portmap::test_support::expect_running_until;
using quillory_core::portmap::test_support::loopback;

namespace {

constexpr std::uint16_t kPort = 21118;
const SocketV4 kInternal{address_v4({127, 0, 0, 1}), kPort};

class Upnp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto i = gw::FakeIgd::start();
    ASSERT_TRUE(i) << i.error();
    igd_ = std::move(*i);
  }
  upnp::HttpUrl url(const std::string& path) const {
    return {address_v4::loopback(), igd_->http_port(), path};
  }
  upnp::Control control() const {
    return {url("/ctl/IPConn"), "urn:schemas-upnp-org:service:WANIPConnection:1"};
  }
  std::expected<upnp::HttpAnswer, std::string> get(const std::string& path) {
    return runtime_.block_on(upnp::http(rt::system_clock(), "GET", url(path), {}, ""));
  }
  std::expected<upnp::Mapping, upnp::UpnpError> map_on(std::optional<std::uint16_t> preferred = std::nullopt) {
    return runtime_.block_on(upnp::map_on(rt::system_clock(), control(), kInternal, preferred, upnp::kLease));
  }
  std::expected<upnp::Mapping, upnp::UpnpError> map() {
    return runtime_.block_on(
        upnp::map(rt::system_clock(), loopback(igd_->ssdp_port()), address_v4::loopback(), kPort));
  }
  std::vector<std::string> adds() const {
    std::vector<std::string> out;
    for (const auto& [action, body] : igd_->actions())
      if (action == "AddPortMapping") out.push_back(body);
    return out;
  }
  std::unique_ptr<gw::FakeIgd> igd_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace

TEST_F(Upnp, SearchSendsThreeTargetsAndKeepsRepeatedLocationOnce) {
  auto urls = runtime_.block_on(upnp::search(rt::system_clock(), loopback(igd_->ssdp_port())));
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], url("/rootDesc.xml"));
  const auto sent = igd_->ssdp().log().all();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_NE(sent[1].find("ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n"), std::string::npos);
  EXPECT_NE(sent[2].find("ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"), std::string::npos);
}

TEST_F(Upnp, SilentSearchWindowIsNoRouter) {
  igd_->ssdp().set_script(gw::silent());
  rt::ManualClock clock;
  auto call = rt::spawn(runtime_, upnp::map(clock, loopback(igd_->ssdp_port()), address_v4::loopback(), kPort), "map");
  ASSERT_TRUE(igd_->ssdp().log().wait_for(3, std::chrono::seconds(2)));
  ASSERT_NO_FATAL_FAILURE(expect_running_until(clock, call, upnp::kSearchWindow));
  auto r = call.block();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no UPnP router");
}

TEST_F(Upnp, MapsThroughRelativeControlUrlWithExactSoap) {
  auto m = map();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->control.url, url("/ctl/IPConn"));
  EXPECT_EQ(m->external, (SocketV4{address_v4({198, 51, 100, 20}), kPort}));
  EXPECT_EQ(m->lease, 3600u);
  EXPECT_EQ(igd_->mappings(), (std::map<int, int>{{kPort, 3600}}));
  const auto requests = igd_->http().requests();
  ASSERT_EQ(requests.size(), 3u);  // description, GetExternalIPAddress, AddPortMapping
  EXPECT_EQ(requests[0].head, fmt::format("GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                          "User-Agent: Quillory UPnP/1.1\r\nContent-Length: 0",
                                          igd_->http_port()));
  const auto& add = requests[2];
  EXPECT_NE(add.head.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: "
                          "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\""),
            std::string::npos);
  EXPECT_EQ(add.body,
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewExternalPort>21118</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>21118"
            "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
            "<NewPortMappingDescription>Quillory</NewPortMappingDescription><NewLeaseDuration>3600"
            "</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>");
}

TEST_F(Upnp, ChunkedDescriptionIsDecoded) {
  const auto desc = gw::igd_description("/ctl/IPConn");
  igd_->override_path("/rootDesc.xml",
                      gw::HttpReply{gw::http_chunked(200, {desc.substr(0, 100), desc.substr(100, 7), desc.substr(107)})});
  auto m = map();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->control.url.path, "/ctl/IPConn");
}

TEST_F(Upnp, HttpAnswerFailures) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "a bad HTTP answer"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello\r\n", "a bad HTTP answer"},
      {"garbage without an end of head", "a bad HTTP answer"},
      {gw::http_response(200, std::string(300000, 'x')), "the answer is too large"},
  };
  for (const auto& c : cases) {
    igd_->override_path("/x", gw::HttpReply{c.reply});
    auto r = get("/x");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  igd_->override_path("/x", gw::HttpReply{gw::http_response(200, std::string(upnp::kMaxAnswer - 100, 'x'))});
  EXPECT_TRUE(get("/x"));
}

TEST_F(Upnp, HungRouterIsNoAnswerAfterThreeSeconds) {
  igd_->hang(true);
  rt::ManualClock clock;
  auto call = rt::spawn(runtime_, upnp::http(clock, "GET", url("/rootDesc.xml"), {}, ""), "http");
  ASSERT_TRUE(igd_->http().log().wait_for(1, std::chrono::seconds(2)));
  ASSERT_NO_FATAL_FAILURE(expect_running_until(clock, call, upnp::kHttpLimit));
  auto r = call.block();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the router did not answer");
}

TEST_F(Upnp, ConflictsMoveToRandomPortsThenEndWith718) {
  igd_->fail_adds({718});
  auto m = map_on();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_GE(m->external.port, 20000);
  EXPECT_LE(m->external.port, 59999);

  igd_->fail_adds({718, 718, 718, 718});
  m = map_on();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "UPnP error 718");
  EXPECT_EQ(adds().size(), 2u + 4u);
}

TEST_F(Upnp, OtherSoapErrorEndsAtOnce) {
  igd_->fail_adds({402});
  auto m = map_on();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), upnp::UpnpError::soap(402));
  EXPECT_EQ(adds().size(), 1u);
}

TEST_F(Upnp, PermanentOnlyRouterGetsLeaseZeroOnSamePort) {
  igd_->permanent_only(true);
  auto m = map_on(40000);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->lease, 0u);
  EXPECT_EQ(m->external.port, 40000);
  const auto bodies = adds();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(gw::xml_value(bodies[0], "NewLeaseDuration"), "3600");
  EXPECT_EQ(gw::xml_value(bodies[1], "NewLeaseDuration"), "0");
  EXPECT_EQ(gw::xml_value(bodies[1], "NewExternalPort"), "40000");
}

TEST_F(Upnp, ErrorsOfTheControlExchange) {
  igd_->set_external("not an address");
  auto m = map_on();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "no external address");
  igd_->override_path("/ctl/IPConn", gw::HttpReply{gw::http_response(500, "<nothing/>")});
  m = map_on();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "GetExternalIPAddress: HTTP 500");
}

TEST_F(Upnp, DescriptionFailuresTryTheNextUrl) {
  const auto missing = fmt::format("http://127.0.0.1:{}/missing.xml", igd_->http_port());
  const auto good = igd_->location();
  auto answer_with = [this](std::vector<std::string> locations) {
    igd_->ssdp().set_script([locations](const gw::Bytes&) {
      std::vector<gw::Bytes> out;
      for (const auto& l : locations) {
        const auto a = gw::ssdp_answer(l);
        out.emplace_back(a.begin(), a.end());
      }
      return out;
    });
  };
  answer_with({missing, good});
  auto m = map();
  ASSERT_TRUE(m) << m.error().to_string();

  answer_with({good, missing});
  igd_->set_description(gw::igd_description("/l3", "urn:schemas-upnp-org:service:Layer3Forwarding:1"));
  m = map();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "description: HTTP 404");
  answer_with({missing, good});
  m = map();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "no WAN connection service");
}

TEST_F(Upnp, DeleteSendsTheThreeArguments) {
  ASSERT_TRUE(map_on());
  auto d = runtime_.block_on(upnp::delete_mapping(rt::system_clock(), control(), kPort));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(igd_->mappings().empty());
  const auto last = igd_->actions().back();
  EXPECT_EQ(last.first, "DeletePortMapping");
  EXPECT_NE(last.second.find("<NewRemoteHost></NewRemoteHost><NewExternalPort>21118</NewExternalPort>"
                             "<NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos);
}
