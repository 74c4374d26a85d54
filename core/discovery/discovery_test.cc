#include "core/discovery/discovery.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/rt/runtime.h"
#include "base/short_names.h"
#include "testing/eventually.h"
#include "testing/netns.h"

namespace quillory_core::discovery {
namespace {

using namespace std::chrono_literals;

class DiscoveryNet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(quillory_testing::route_multicast_on_loopback()); }

  static Pubkey key(uint8_t b) {
    Pubkey k;
    k.fill(b);
    return k;
  }

  std::shared_ptr<Discovery> start(std::string name, uint8_t k, rt::Clock& clock = rt::system_clock()) {
    auto d = Discovery::start(runtime_.executor(), name, std::nullopt, key(k), static_cast<uint16_t>(5000 + k), clock);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : nullptr;
  }

  // Polls until `pred` holds or `limit` passed.
  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    return quillory_testing::eventually(pred, limit, 20ms);
  }

  static void send_raw(const std::vector<uint8_t>& bytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kGroupPort);
    to.sin_addr.s_addr = htonl(kGroupAddress.to_uint());
    ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  static bool lists(Discovery& d, std::string_view name) {
    for (const auto& p : d.peers())
      if (p.name == name) return true;
    return false;
  }

  // Outlives the runtime: a cancelled task may still look at it while it unwinds.
  rt::ManualClock manual_clock_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(DiscoveryNet, TwoBeaconsListEachOtherAndNeverThemselves) {
  auto a = start("alpha", 2);
  auto b = start("beta", 3);
  ASSERT_TRUE(a && b);
  // The first announcement goes out at start. Alpha's may go before beta
  // listens; its next one follows a period (2 s) later, so one period and a
  // little delivery time bound the wait.
  ASSERT_TRUE(eventually([&] { return lists(*a, "beta") && lists(*b, "alpha"); }, kAnnouncePeriod + 500ms));
  std::this_thread::sleep_for(300ms);
  const auto rows = a->peers();
  ASSERT_EQ(rows.size(), 1u);
  // The announced node port, not the datagram's source port. (On a namespace
  // with only loopback the kernel sends multicast without a source address.)
  EXPECT_EQ(rows[0].addr.port(), 5003);
  EXPECT_EQ(rows[0].platform, "linux");
  EXPECT_EQ(b->peers().size(), 1u);
}

TEST_F(DiscoveryNet, SecondRunWithTheOwnKeyIsNotListed) {
  auto a = start("alpha", 2);
  auto twin = start("alpha again", 2);
  auto c = start("gamma", 4);
  ASSERT_TRUE(eventually([&] { return lists(*a, "gamma"); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->peers().size(), 1u);
}

TEST_F(DiscoveryNet, SetIdIsCarriedByTheNextAnnouncement) {
  rt::ManualClock& clock = manual_clock_;
  // The listener first: alpha's clock stands still, so its first announcement
  // is the only one until the clock is moved.
  auto b = start("beta", 3);
  auto a = start("alpha", 2, clock);
  ASSERT_TRUE(eventually([&] { return lists(*b, "alpha"); }));
  a->set_id(123456789);
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(kAnnouncePeriod);
  ASSERT_TRUE(eventually([&] {
    auto rows = b->peers();
    return rows.size() == 1 && rows[0].id && rows[0].id->value() == 123456789u;
  }));
}

TEST_F(DiscoveryNet, SilentDeviceExpiresAfterEightSeconds) {
  rt::ManualClock& clock = manual_clock_;
  auto a = start("alpha", 2, clock);
  auto b = start("beta", 3);
  ASSERT_TRUE(eventually([&] { return lists(*a, "beta"); }));
  b.reset();
  std::this_thread::sleep_for(200ms);  // let anything in flight land at the same manual time
  clock.advance(7900ms);
  EXPECT_TRUE(lists(*a, "beta"));
  clock.advance(100ms);
  EXPECT_FALSE(lists(*a, "beta"));
}

TEST_F(DiscoveryNet, NameLimitOnReceiveAndOwnNameIsCut) {
  auto a = start("alpha", 2);
  Announce n64{.id = std::nullopt, .name = std::string(64, 'x'), .node_port = 1, .pubkey = key(8), .nonce = 8};
  Announce n65{.id = std::nullopt, .name = std::string(65, 'y'), .node_port = 1, .pubkey = key(9), .nonce = 9};
  send_raw(encode_announce(n65));
  send_raw(encode_announce(n64));
  ASSERT_TRUE(eventually([&] { return lists(*a, n64.name); }));
  EXPECT_EQ(a->peers().size(), 1u);

  auto long_name = start(std::string(70, 'z'), 3);
  EXPECT_EQ(long_name->own_announce().name, std::string(64, 'z'));
  EXPECT_TRUE(eventually([&] { return lists(*a, std::string(64, 'z')); }));
}

TEST_F(DiscoveryNet, UndecodableDatagramsAreDropped) {
  auto a = start("alpha", 2);
  send_raw({1, 2, 3});
  auto bytes = encode_announce(Announce{.id = std::nullopt, .name = "ok", .pubkey = key(5), .nonce = 5});
  send_raw(bytes);
  ASSERT_TRUE(eventually([&] { return lists(*a, "ok"); }));
}

TEST(LanIfaces, NoLoopbackOrLinkLocal) {
  for (const auto& addr : lan_ifaces_v4()) {
    const auto b = addr.to_bytes();
    EXPECT_NE(b[0], 127);
    EXPECT_FALSE(b[0] == 169 && b[1] == 254);
  }
}

TEST(OsDisplayName, NeverBlank) {
  const auto name = os_display_name();
  EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace quillory_core::discovery
