// Pure parts of the port mapping: status forms, routing table, URL, SSDP,
// HTTP and description parsing, SOAP texts, address rules and delays.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/portmap/gateway.h"
#include "core/portmap/pmp.h"
#include "core/portmap/round.h"
#include "core/portmap/status.h"
#include "core/portmap/upnp.h"

namespace portmap = quillory_core::portmap;
namespace upnp = quillory_core::portmap::upnp;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;

namespace {

const portmap::Status kExample{portmap::Method::Upnp, {address_v4({198, 51, 100, 20}), 21118}};

udp::endpoint from(const char* ip) { return udp::endpoint(make_address(ip), 1900); }

}  // namespace

TEST(Status, JsonHasMethodFirstThenExternal) {
  EXPECT_EQ(portmap::status_json(kExample), R"({"method":"upnp","external":"198.51.100.20:21118"})");
  EXPECT_EQ(portmap::status_json(std::nullopt), "null");
  EXPECT_EQ(portmap::status_json(portmap::Status{portmap::Method::NatPmp, kExample.external}),
            R"({"method":"nat-pmp","external":"198.51.100.20:21118"})");
}

TEST(Status, DebugFormNamesMethodAndAddress) {
  EXPECT_EQ(portmap::debug_text(kExample), "Status { method: Upnp, external: 198.51.100.20:21118 }");
  EXPECT_STREQ(portmap::debug_text(portmap::Method::NatPmp), "NatPmp");
}

TEST(GatewayRead, FirstDefaultRouteWithGatewayFlag) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
  EXPECT_EQ(portmap::gateway::parse_routes(header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"),
            make_address_v4("192.168.1.1"));
  EXPECT_EQ(portmap::gateway::parse_routes(header + "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t00000000\n"),
            std::nullopt);
  EXPECT_EQ(portmap::gateway::parse_routes(header + "eth0\t0000FFFF\t0101A8C0\t0003\t0\t0\t0\t00000000\n"),
            std::nullopt);
  EXPECT_EQ(portmap::gateway::parse_routes(header), std::nullopt);
  EXPECT_EQ(portmap::gateway::parse_routes(header + "eth0\t00000000\t00000000\t0003\n" +
                                           "eth1\t00000000\t0102A8C0\t0003\n" + "eth2\t00000000\t0103A8C0\t0003\n"),
            make_address_v4("192.168.2.1"));
}

TEST(HttpUrlParse, IpLiteralsOnly) {
  auto u = upnp::HttpUrl::parse(" http://192.168.1.1:5000/rootDesc.xml ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, make_address_v4("192.168.1.1"));
  EXPECT_EQ(u->port, 5000);
  EXPECT_EQ(u->path, "/rootDesc.xml");
  u = upnp::HttpUrl::parse("http://192.168.1.1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->port, 80);
  EXPECT_EQ(u->path, "/");
  for (const char* bad : {"http://router.lan/x", "https://192.168.1.1/", "http://192.168.1.1:99999/",
                          "http://192.168.1.1:/x", "http://[::1]:80/", "HTTP://192.168.1.1/", "http://"})
    EXPECT_FALSE(upnp::HttpUrl::parse(bad)) << bad;
}

TEST(SsdpLocation, OnlyFromLanSenderNamingItself) {
  const std::string answer = "HTTP/1.1 200 OK\r\nST: x\r\nLocation: http://192.168.1.1:1900/igd.xml\r\n\r\n";
  auto u = upnp::ssdp_location(answer, from("192.168.1.1"));
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (upnp::HttpUrl{make_address_v4("192.168.1.1"), 1900, "/igd.xml"}));
  EXPECT_FALSE(upnp::ssdp_location(answer, from("203.0.113.1")));
  EXPECT_FALSE(upnp::ssdp_location(answer, from("169.254.1.1")));
  EXPECT_FALSE(upnp::ssdp_location(answer, from("192.168.1.2")));
  // Only the first location line counts.
  EXPECT_FALSE(upnp::ssdp_location("LOCATION: http://10.0.0.9/\r\nLOCATION: http://192.168.1.1/\r\n",
                                   from("192.168.1.1")));
}

TEST(ParseHttp, StatusBodyAndChunking) {
  auto a = upnp::parse_http("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nhello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");
  a = upnp::parse_http("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello");
  EXPECT_FALSE(upnp::parse_http("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(upnp::parse_http("HTTP/1.1 abc OK\r\n\r\n"));
  EXPECT_FALSE(upnp::parse_http("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"));
  EXPECT_FALSE(upnp::parse_http("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello\r\n"));
}

TEST(Dechunk, Cases) {
  EXPECT_EQ(upnp::dechunk("5\r\nhello\r\n0\r\n\r\n"), "hello");
  EXPECT_EQ(upnp::dechunk("3\r\nabc\r\n2\r\nde\r\n0\r\ntrailer: x\r\n\r\n"), "abcde");
  EXPECT_EQ(upnp::dechunk("A\r\n0123456789\r\n0\r\n"), "0123456789");
  EXPECT_FALSE(upnp::dechunk("g\r\nhello\r\n0\r\n\r\n"));
  EXPECT_FALSE(upnp::dechunk("5\r\nhel"));
  EXPECT_FALSE(upnp::dechunk("5\r\nhello"));
  EXPECT_FALSE(upnp::dechunk(""));
  EXPECT_FALSE(upnp::dechunk("ffffffffffffffffff\r\nx\r\n"));
}

TEST(Elements, LocalNamesNestedAndInOrder) {
  const std::string xml = "<a:x>1<x>2</x></a:x><?x y?><!-- <x> --><x/><x attr='1'>3</x><y:x>open";
  auto found = upnp::elements(xml, "x");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "1<x>2</x>");
  EXPECT_EQ(found[1], "2");
  EXPECT_EQ(found[2], "3");
  EXPECT_TRUE(upnp::elements("<X>1</X>", "x").empty());
}

namespace {

// What elements() finds, written as the direct search it replaces: for each
// open tag, a search from it for its close tag. Quadratic; small inputs only.
std::vector<std::string> elements_by_search(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    const auto tag = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (tag.empty() || tag[0] == '?' || tag[0] == '!' || tag[0] == '/' || tag.back() == '/') continue;
    const auto full = tag.substr(0, std::min(tag.find_first_of(" \t\n\v\f\r"), tag.size()));
    const auto colon = full.rfind(':');
    if ((colon == std::string_view::npos ? full : full.substr(colon + 1)) != name) continue;
    const auto close = text.find("</" + std::string(full) + ">", pos);
    if (close != std::string_view::npos) out.emplace_back(text.substr(pos, close - pos));
  }
  return out;
}

}  // namespace

TEST(Elements, FindsWhatASearchForEachCloseTagFinds) {
  // Documents from pieces that make tags overlap, nest in themselves, hide in
  // comments and go unclosed; never more open elements than the scan keeps.
  const std::vector<std::string> pieces{"<x>",  "</x>",  "<a:x>", "</a:x>", "<x/>",  "<!--", "-->", "<",
                                        ">",    "</",    "text",  " ",      "<x a='1'>", "<?x", "</x >", "<y>",
                                        "</y>", "<x\t>", "</a:x", "x>",     "<x<y>", "</x<y>"};
  std::mt19937 gen(25);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  const std::string gateway_description =
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
      "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
      "<SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></deviceList></device></root>";
  std::vector<std::string> documents{gateway_description,
                                     "<a:x>1<x>2</x></a:x><?x y?><!-- <x> --><x/><x attr='1'>3</x><y:x>open"};
  for (int i = 0; i < 20000; ++i) {
    std::string doc;
    for (int n = length(gen); n > 0; --n) doc += pieces[pick(gen)];
    documents.push_back(std::move(doc));
  }
  for (const auto& doc : documents) {
    for (const auto* name : {"x", "service", "serviceType", "controlURL", "deviceType"}) {
      const auto found = upnp::elements(doc, name);
      const auto want = elements_by_search(doc, name);
      ASSERT_EQ(std::vector<std::string>(found.begin(), found.end()), want) << doc << " / " << name;
    }
  }
}

TEST(Elements, MoreOpenAtOnceThanTheCapIsRefused) {
  const auto nested = [](std::size_t n) {
    std::string doc;
    for (std::size_t i = 0; i < n; ++i) doc += "<x>";
    for (std::size_t i = 0; i < n; ++i) doc += "</x>";
    return doc;
  };
  EXPECT_EQ(upnp::elements(nested(upnp::kMaxOpenElements), "x").size(), upnp::kMaxOpenElements);
  EXPECT_TRUE(upnp::elements(nested(upnp::kMaxOpenElements + 1), "x").empty());
  // Opens that are never closed count too; other names and closed ones do not.
  std::string sequential;
  for (int i = 0; i < 1000; ++i) sequential += "<x>" + std::to_string(i) + "</x><y><y>";
  EXPECT_EQ(upnp::elements(sequential, "x").size(), 1000u);
  EXPECT_TRUE(upnp::elements(sequential, "y").empty());
}

TEST(ParseDescription, RelativeControlUrlUnderDescriptionPath) {
  const auto desc_url = upnp::HttpUrl{make_address_v4("192.168.1.1"), 5000, "/desc/root.xml"};
  const std::string service = "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                              "<controlURL>ctl/IPConn</controlURL></service>";
  auto c = upnp::parse_description("<root>" + service + "</root>", desc_url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url.path, "/desc/ctl/IPConn");
  EXPECT_EQ(c->url.port, 5000);
  EXPECT_EQ(c->service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
}

TEST(ParseDescription, PrefersIpServiceAndSkipsOtherHosts) {
  const auto desc_url = upnp::HttpUrl{make_address_v4("192.168.1.1"), 5000, "/root.xml"};
  auto svc = [](const std::string& type, const std::string& ctl) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + ctl +
           "</controlURL></service>";
  };
  auto c = upnp::parse_description(svc("WANPPPConnection:1", "/ppp") + svc("WANIPConnection:1", "/ip"), desc_url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url.path, "/ip");
  c = upnp::parse_description(svc("WANIPConnection:1", "http://192.168.1.9:5000/ip") + svc("WANPPPConnection:1", "/ppp"),
                              desc_url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url.path, "/ppp");
  // A URLBase on another host is ignored; one on the same host and port is the base.
  c = upnp::parse_description("<URLBase>http://192.168.1.1:5000/base/</URLBase>" + svc("WANIPConnection:2", "ctl"),
                              desc_url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url.path, "/base/ctl");
  EXPECT_FALSE(upnp::parse_description(svc("Layer3Forwarding:1", "/l3"), desc_url));
}

TEST(SoapBody, EscapesAmpersandFirst) {
  EXPECT_EQ(upnp::escape("a&b<c>\"d\""), "a&amp;b&lt;c&gt;\"d\"");
  EXPECT_EQ(upnp::escape("&lt;"), "&amp;lt;");
  EXPECT_EQ(upnp::soap_body({{"NewRemoteHost", ""}, {"NewPortMappingDescription", "Q&A"}}),
            "<NewRemoteHost></NewRemoteHost><NewPortMappingDescription>Q&amp;A</NewPortMappingDescription>");
}

TEST(PcpRequest, Layout) {
  portmap::pmp::Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto r = portmap::pmp::pcp_request(7200, make_address_v4("192.168.1.20"), nonce, 21118,
                                           {make_address_v4("198.51.100.20"), 21119});
  const std::array<std::uint8_t, 60> want{
      2, 1, 0, 0, 0, 0, 0x1c, 0x20,                               // version, MAP, reserved, lifetime
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 20,  // client address
      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,                      // nonce
      17, 0, 0, 0, 0x52, 0x7e, 0x52, 0x7f,                        // UDP, ports
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 51, 100, 20};
  EXPECT_EQ(r, want);
}

TEST(PublicAddress, PrivateSharedAndSpecialRangesAreNot) {
  for (const char* ip : {"10.0.0.5", "100.64.1.1", "192.168.0.2", "172.16.0.1", "172.31.255.255", "127.0.0.1",
                         "169.254.1.1", "224.0.0.1", "239.255.255.250", "0.0.0.0", "240.0.0.1", "255.255.255.255"})
    EXPECT_FALSE(portmap::is_public(make_address_v4(ip))) << ip;
  for (const char* ip : {"100.128.0.1", "172.32.0.1", "198.51.100.20", "8.8.8.8", "100.63.255.255", "223.1.1.1"})
    EXPECT_TRUE(portmap::is_public(make_address_v4(ip))) << ip;
}

TEST(HalfLifetime, KeepsHalfSeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(portmap::half_lifetime(7200), std::chrono::seconds(3600));
  EXPECT_EQ(portmap::half_lifetime(7201), milliseconds(3600500));
  EXPECT_EQ(portmap::half_lifetime(0), milliseconds(0));
}

TEST(Errors, DisplayTexts) {
  using portmap::pmp::PmpError;
  EXPECT_EQ(PmpError::no_answer().to_string(), "no answer");
  EXPECT_EQ(PmpError::unsupported_version().to_string(), "unsupported version");
  EXPECT_EQ(PmpError::refused(2).to_string(), "refused (result 2)");
  EXPECT_EQ(PmpError::other("not IPv4").to_string(), "not IPv4");
  EXPECT_EQ(upnp::UpnpError::no_router().to_string(), "no UPnP router");
  EXPECT_EQ(upnp::UpnpError::soap(718).to_string(), "UPnP error 718");
}
