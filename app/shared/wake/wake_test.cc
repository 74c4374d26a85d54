#include "app/shared/wake/wake.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/netns_topology.h"
#include "testing/require.h"
#include "testing/temp_dir.h"
#include "testing/udp.h"

namespace {

namespace wake = quillory::wake;
using namespace quillory_base::short_names;
using wake::Entry;
using wake::Ipv4;

Ipv4 ip(const char* text) { return boost::asio::ip::make_address_v4(text); }
wake::Mac mac(const char* text) { return *wake::parse_mac(text); }

TEST(ParseBroadcast, PrivateRangesOnly) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"10.0.0.255", "10.0.0.255"},
      {"  192.168.1.255\t\n", "192.168.1.255"},
      {"172.16.0.255", "172.16.0.255"},
      {"172.31.255.255", "172.31.255.255"},
      {"169.254.255.255", "169.254.255.255"},
      {"10.1.2.3", "10.1.2.3"},  // any address of the ranges, a broadcast one or not
      {"172.15.255.255", nullptr},
      {"172.32.0.255", nullptr},
      {"11.0.0.255", nullptr},
      {"192.169.0.255", nullptr},
      {"169.255.0.255", nullptr},
      {"8.8.8.8", nullptr},
      {"255.255.255.255", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.0.255", nullptr},
      {"10.0.0.256", nullptr},
      {"010.0.0.255", nullptr},
      {"10.0..255", nullptr},
      {"10.0.0.255.", nullptr},
      {"10.0.0.-1", nullptr},
      {"+10.0.0.1", nullptr},
      {"10.0.0.1/24", nullptr},
      {"10.0.0.1 x", nullptr},
      {"10.0.0.1:9", nullptr},
      {"0x0a.0.0.1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = wake::parse_broadcast(c.text);
    if (c.address) {
      EXPECT_EQ(got, ip(c.address)) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(ReadLists, StringsThatParseTheFirstEight) {
  json::Value macs = json::Value::array();
  for (int i = 1; i <= 10; ++i) macs.push_back("00:00:00:00:00:" + std::to_string(i % 10) + "a");
  json::Value frame{{"macs", macs}, {"broadcasts", {"8.8.8.8", 7, "10.0.0.255", nullptr, " 10.0.1.255 "}}};
  const auto got = wake::read_macs(frame);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), mac("00:00:00:00:00:1a"));
  EXPECT_EQ(got.back(), mac("00:00:00:00:00:8a"));
  EXPECT_EQ(wake::read_broadcasts(frame), (std::vector<Ipv4>{ip("10.0.0.255"), ip("10.0.1.255")}));

  // Invalid texts and other types are skipped and do not count.
  json::Value mixed{{"macs", {"zz", 1, "01:00:00:00:00:00", "00:00:00:00:00:00", "0a0b0c0d0e0f", "0A-0B-0C-0D-0E-10"}}};
  EXPECT_EQ(wake::read_macs(mixed), (std::vector<wake::Mac>{mac("0a:0b:0c:0d:0e:0f"), mac("0a:0b:0c:0d:0e:10")}));
  // Beyond the eighth valid one nothing is looked at.
  json::Value nine = json::Value::array();
  for (int i = 0; i < 8; ++i) nine.push_back("10.0." + std::to_string(i) + ".255");
  nine.push_back("10.9.9.255");
  EXPECT_EQ(wake::read_broadcasts(json::Value{{"broadcasts", nine}}).size(), 8u);

  for (const json::Value& v : {json::Value(), json::Value::array(), json::Value{{"macs", "00:1a:2b:3c:4d:5e"}},
                               json::Value{{"other", 1}}}) {
    EXPECT_TRUE(wake::read_macs(v).empty()) << v.dump();
    EXPECT_TRUE(wake::read_broadcasts(v).empty()) << v.dump();
  }
}

TEST(ReportJson, TwoArrays) {
  const wake::Report r{{"00:1a:2b:3c:4d:5e"}, {"10.0.0.255", "192.168.1.255"}};
  EXPECT_EQ(r.json().dump(), R"({"broadcasts":["10.0.0.255","192.168.1.255"],"macs":["00:1a:2b:3c:4d:5e"]})");
  EXPECT_EQ(json::write(r), R"({"macs":["00:1a:2b:3c:4d:5e"],"broadcasts":["10.0.0.255","192.168.1.255"]})");
}

// A /sys/class/net of fixture folders: "type" with the given content (none:
// no file), and a "device" entry (a link to a folder, as the kernel has it).
class NetRoot {
 public:
  void add(const std::string& name, std::optional<std::string> type, bool device) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    if (type) std::ofstream(folder / "type") << *type;
    if (device) {
      fs::create_directories(dir_.path() / ".." / (name + "-bus"));
      fs::create_symlink(dir_.path() / ".." / (name + "-bus"), folder / "device");
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  quillory_testing::TempDir dir_;
};

Entry link(const std::string& name, std::vector<std::uint8_t> hw, bool loopback = false) {
  return Entry{.name = name, .loopback = loopback, .kind = Entry::Kind::Link, .hardware = std::move(hw)};
}
Entry inet(const std::string& name, const char* address, std::optional<const char*> mask, bool loopback = false) {
  Entry e{.name = name, .loopback = loopback, .kind = Entry::Kind::Inet, .address = ip(address)};
  if (mask) e.netmask = ip(*mask);
  return e;
}

TEST(WakeCard, PhysicalCardsAndTheirPrivateNetworks) {
  NetRoot net;
  net.add("eth0", "1\n", true);
  net.add("eth1", " 1 ", true);
  net.add("veth7", "1", false);     // virtual: no device
  net.add("br0", "1", false);       // a bridge
  net.add("ib0", "32", true);       // not Ethernet-type
  net.add("wwan0", "10", true);
  net.add("odd0", "1x", true);
  net.add("notype0", std::nullopt, true);
  net.add("lo", "772", false);
  const std::vector<Entry> entries = {
      Entry{.name = "", .kind = Entry::Kind::Inet, .address = ip("10.50.0.1"), .netmask = ip("255.255.255.0")},
      Entry{.name = "eth0", .kind = Entry::Kind::None},
      link("eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x01}),
      link("eth0", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),  // the later one wins
      inet("eth0", "192.168.1.7", "255.255.255.0"),
      inet("eth0", "10.1.2.3", "255.0.0.0"),               // prefix 8
      inet("eth0", "172.16.5.5", "255.255.255.252"),       // prefix 30
      inet("eth0", "192.168.2.7", "255.255.255.254"),      // 31: no broadcast
      inet("eth0", "192.168.3.7", "255.255.255.255"),      // 32
      inet("eth0", "10.2.0.1", "254.0.0.0"),               // 7
      inet("eth0", "192.168.4.7", "255.255.0.255"),        // not contiguous
      inet("eth0", "203.0.113.7", "255.255.255.0"),        // public
      inet("eth0", "192.168.5.7", std::nullopt),           // no netmask
      link("eth1", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5f, 0x00}),  // not 6 bytes
      inet("eth1", "192.168.1.9", "255.255.255.0"),        // the same network once
      inet("eth1", "169.254.7.7", "255.255.0.0"),
      link("veth7", {0x02, 0x00, 0x00, 0x00, 0x00, 0x07}),
      inet("veth7", "192.168.50.1", "255.255.255.0"),
      link("br0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x08}),
      inet("br0", "192.168.60.1", "255.255.255.0"),
      link("ib0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x09}),
      link("wwan0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a}),
      link("odd0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b}),
      link("notype0", {0x02, 0x00, 0x00, 0x00, 0x00, 0x0c}),
      inet("gone0", "192.168.70.1", "255.255.255.0"),      // no folder at all
      link("lo", {0x02, 0x00, 0x00, 0x00, 0x00, 0x0d}, true),
      inet("lo", "10.9.0.1", "255.255.255.0", true),
  };
  const auto card = wake::report(entries, net.path());
  EXPECT_EQ(card.macs, (std::vector<std::string>{"00:1a:2b:3c:4d:5e"}));
  EXPECT_EQ(card.broadcasts,
            (std::vector<std::string>{"10.255.255.255", "169.254.255.255", "172.16.5.7", "192.168.1.255"}));
}

TEST(WakeCard, UnicastAddressesOnlyAndTheEightLowest) {
  NetRoot net;
  std::vector<Entry> entries;
  for (int i = 9; i >= 0; --i) {  // listed from the highest down
    const std::string name = "en" + std::to_string(i);
    net.add(name, "1", true);
    entries.push_back(link(name, {0x00, 0x16, 0x3e, 0x00, 0x00, static_cast<std::uint8_t>(0x10 + i)}));
    entries.push_back(inet(name, ("10.0." + std::to_string(i) + ".1").c_str(), "255.255.255.0"));
  }
  net.add("grp0", "1", true);
  entries.push_back(link("grp0", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}));
  net.add("zero0", "1", true);
  entries.push_back(link("zero0", {0, 0, 0, 0, 0, 0}));
  const auto card = wake::report(entries, net.path());
  std::vector<std::string> macs, broadcasts;
  for (int i = 0; i < 8; ++i) {
    char m[18];
    std::snprintf(m, sizeof m, "00:16:3e:00:00:%02x", 0x10 + i);
    macs.push_back(m);
    broadcasts.push_back("10.0." + std::to_string(i) + ".255");
  }
  EXPECT_EQ(card.macs, macs);
  EXPECT_EQ(card.broadcasts, broadcasts);
}

TEST(WakeCard, NothingReadableGivesEmptyLists) {
  quillory_testing::TempDir empty;
  EXPECT_EQ(wake::report({}, empty.path()), wake::Report{});
  EXPECT_EQ(wake::report({link("eth0", {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})}, empty.path() / "none"), wake::Report{});
}

using Receiver = quillory_testing::UdpReceiver;

std::string packet_of(const wake::Mac& m) {
  const auto p = quillory_core::wake::magic_packet(m);
  return std::string(p.begin(), p.end());
}

// A sending host and a receiving host on one link, both with addresses in
// two private networks; the sender's default route points at the receiver,
// so 255.255.255.255 has a way out. Nothing leaves the two namespaces.
class WakeLan : public testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(::geteuid() == 0, "the veth pair needs root");
    sender_ns = topo.add_namespace("qws");
    receiver_ns = topo.add_namespace("qwr");
    topo.veth({sender_ns, "qwk0", "10.77.31.1/24", ""}, {receiver_ns, "qwk1", "10.77.31.2/24", ""});
    topo.exec(sender_ns, {"ip", "addr", "add", "192.168.77.1/24", "dev", "qwk0"});
    topo.exec(receiver_ns, {"ip", "addr", "add", "192.168.77.2/24", "dev", "qwk1"});
    topo.default_route(sender_ns, "10.77.31.2");
    quillory_testing::InNetns in(receiver_ns);
    nine.emplace(9);
    seven.emplace(7);
    ASSERT_TRUE(nine->bound() && seven->bound());
  }

  quillory_testing::Topology topo;
  std::string sender_ns, receiver_ns;
  std::optional<Receiver> nine, seven;
};

TEST_F(WakeLan, EveryAddressOnceOnNineThenSeven) {
  const std::vector<wake::Mac> macs = {mac("00:1a:2b:3c:4d:5e"), mac("00:1a:2b:3c:4d:5f")};
  // Given twice and with the limited broadcast; the card repeats one and adds one.
  const std::vector<Ipv4> given = {ip("10.77.31.255"), ip("255.255.255.255"), ip("10.77.31.255")};
  const wake::Report card{{}, {"10.77.31.255", "not an address", "192.168.77.255"}};
  std::expected<unsigned, std::string> sent;
  {
    quillory_testing::InNetns in(sender_ns);
    sent = wake::send(macs, given, card);
  }
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 12u);  // 2 MACs × 3 addresses × 2 ports
  for (Receiver* r : {&*nine, &*seven}) {
    const auto got = r->take(6);
    ASSERT_EQ(got.size(), 6u);
    const std::vector<const char*> order = {"255.255.255.255", "10.77.31.255", "192.168.77.255"};
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].to, ip(order[i % 3])) << i;
      EXPECT_EQ(got[i].payload.size(), 102u);
      EXPECT_EQ(got[i].payload, packet_of(macs[i / 3])) << i;
    }
  }
  EXPECT_EQ(nine->queued() + seven->queued(), 0u);
}

TEST_F(WakeLan, NoMacSendsNothing) {
  quillory_testing::InNetns in(sender_ns);
  EXPECT_EQ(wake::send({}, {ip("10.77.31.255")}, wake::Report{}), 0u);
  EXPECT_EQ(nine->queued() + seven->queued(), 0u);
}

TEST_F(WakeLan, AFrameWithTenMacsWakesTheFirstEight) {
  auto logs = quillory_testing::capture_logs("quillory::wake");
  logs->take();
  std::optional<rt::Runtime> runtime;
  {
    quillory_testing::InNetns in(sender_ns);  // the runtime's threads send from here
    runtime.emplace(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  }
  json::Value macs = json::Value::array();
  for (int i = 0; i < 10; ++i) macs.push_back("00:1a:2b:3c:4d:" + std::to_string(10 + i));
  wake::on_link_frame(runtime->executor(), json::Value{{"type", "wake"}, {"device", "desk-7"}, {"macs", macs}});
  const auto got = nine->take(8);
  ASSERT_EQ(got.size(), 8u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].payload, packet_of(mac(("00:1a:2b:3c:4d:" + std::to_string(10 + i)).c_str())));
  }
  ASSERT_TRUE(quillory_testing::eventually([&] { return !logs->lines().empty(); }));
  EXPECT_EQ(logs->take(),
            (std::vector<std::string>{"wake: sent the magic packet for the server (device: desk-7, datagrams: 16)"}));
  EXPECT_EQ(seven->take(8).size(), 8u);
}

TEST_F(WakeLan, AnAnswerSendsFromThisMachine) {
  std::optional<rt::Runtime> runtime;
  {
    quillory_testing::InNetns in(sender_ns);
    runtime.emplace(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  }
  const json::Value answer{{"macs", {"00-1A-2B-3C-4D-5E", "bad"}}, {"broadcasts", {"10.77.31.255", "8.8.8.8"}}};
  auto sent = runtime->block_on(wake::send_answer(answer));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 4u);
  const auto got = nine->take(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, ip("255.255.255.255"));
  EXPECT_EQ(got[1].to, ip("10.77.31.255"));
  EXPECT_EQ(seven->take(2).size(), 2u);

  EXPECT_EQ(runtime->block_on(wake::send_answer(json::Value{{"macs", {"01:00:00:00:00:00"}}})), 0u);
  EXPECT_EQ(runtime->block_on(wake::send_answer(json::Value("00:1a:2b:3c:4d:5e"))), 0u);
  EXPECT_EQ(nine->queued() + seven->queued(), 0u);
}

// This test program's own namespace has loopback only: no route to any
// broadcast address.
TEST(WakeSend, WithoutARouteTheLastFailureIsNamed) {
  const std::vector<wake::Mac> one = {mac("00:1a:2b:3c:4d:5e")};
  auto sent = wake::send(one, {}, wake::Report{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the magic packet did not go out (255.255.255.255:7: Network is unreachable)");
  sent = wake::send(one, {ip("10.1.2.255")}, wake::Report{});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the magic packet did not go out (10.1.2.255:7: Network is unreachable)");
}

TEST(WakeSend, SomeDestinationsFailingStillCountsTheOthers) {
  QUILLORY_REQUIRE(::geteuid() == 0, "the namespace needs root");
  quillory_testing::Topology topo;
  const auto ns = topo.add_namespace("qwl");
  topo.exec(ns, {"ip", "addr", "add", "10.9.9.1/24", "dev", "lo"});  // a local network, no default route
  quillory_testing::InNetns in(ns);
  Receiver nine(9);
  auto sent = wake::send({mac("00:1a:2b:3c:4d:5e")}, {ip("10.9.9.255")}, wake::Report{});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 2u);  // 255.255.255.255 failed on both ports
  EXPECT_EQ(nine.take(1).size(), 1u);
}

// One worker and one blocking thread: frames are sent and logged in the
// order they came, so the line of the last frame is the first and only one
// when the frames before it started nothing.
TEST(WakeFrame, OnlyAFrameWithAValidMacSendsAndLogs) {
  auto logs = quillory_testing::capture_logs("quillory::wake");
  logs->take();
  rt::Runtime runtime{{.worker_threads = 1, .blocking_threads = 1}};
  for (const json::Value& frame :
       {json::Value{{"type", "wake"}, {"device", "d"}, {"macs", {"zz", "01:00:00:00:00:00", 5}}},
        json::Value{{"type", "wake"}, {"device", "d"}}, json::Value::array()}) {
    wake::on_link_frame(runtime.executor(), frame);
  }
  // No route here: the send fails; a device that is no string logs as empty.
  wake::on_link_frame(runtime.executor(), json::Value{{"type", "wake"}, {"device", 7}, {"macs", {"001a2b3c4d5e"}}});
  ASSERT_TRUE(quillory_testing::eventually([&] { return !logs->lines().empty(); }));
  EXPECT_EQ(logs->take(), (std::vector<std::string>{"wake: the magic packet failed (device: , error: the magic packet "
                                                    "did not go out (255.255.255.255:7: Network is unreachable))"}));
}

}  // namespace
