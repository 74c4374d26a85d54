#include "core/discovery/table.h"

#include <gtest/gtest.h>

namespace quillory_core::discovery {
namespace {

using namespace std::chrono_literals;
using Time = quillory_base::rt::Clock::time_point;

const auto kFrom = boost::asio::ip::make_address("192.168.1.20");
const Time t0 = Time(std::chrono::hours(1));

Pubkey key(uint8_t b) {
  Pubkey k;
  k.fill(b);
  return k;
}

Announce ann(uint64_t nonce, uint8_t k, std::string name = "dev") {
  Announce a;
  a.name = std::move(name);
  a.node_port = 4000;
  a.pubkey = key(k);
  a.nonce = nonce;
  return a;
}

PeerTable own_table() { return PeerTable(1, key(1)); }

TEST(PeerTable, StoresAddressFromSenderIpAndAnnouncedPort) {
  auto t = own_table();
  ASSERT_TRUE(t.offer(ann(2, 2), kFrom, t0));
  auto rows = t.list(t0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].addr, boost::asio::ip::udp::endpoint(kFrom, 4000));
  EXPECT_EQ(rows[0].last_seen, t0);
}

TEST(PeerTable, KeepsOnlyNineDigitIds) {
  struct Case {
    uint32_t id;
    bool kept;
  } cases[] = {{12345678, false}, {1000000000, false}, {123456789, true}, {999999999, true}};
  for (const auto& c : cases) {
    auto t = own_table();
    auto a = ann(2, 2);
    a.id = c.id;
    ASSERT_TRUE(t.offer(a, kFrom, t0));
    auto rows = t.list(t0);
    ASSERT_EQ(rows.size(), 1u) << "entry is kept either way";
    EXPECT_EQ(rows[0].id.has_value(), c.kept) << c.id;
  }
}

TEST(PeerTable, DropsForeignOverlongAndOwnAnnouncements) {
  auto t = own_table();
  auto v2 = ann(2, 2);
  v2.version = 2;
  auto bad_magic = ann(3, 3);
  bad_magic.magic = 0;
  EXPECT_FALSE(t.offer(v2, kFrom, t0));
  EXPECT_FALSE(t.offer(bad_magic, kFrom, t0));
  EXPECT_FALSE(t.offer(ann(4, 4, std::string(65, 'n')), kFrom, t0));
  EXPECT_TRUE(t.offer(ann(5, 5, std::string(64, 'n')), kFrom, t0));
  EXPECT_FALSE(t.offer(ann(1, 9), kFrom, t0)) << "own nonce";
  EXPECT_FALSE(t.offer(ann(6, 1), kFrom, t0)) << "another run with the own key";
  EXPECT_EQ(t.size(), 1u);
}

TEST(PeerTable, ExpiresAtEightSeconds) {
  auto t = own_table();
  t.offer(ann(2, 2), kFrom, t0);
  EXPECT_EQ(t.list(t0 + 7900ms).size(), 1u);
  EXPECT_EQ(t.list(t0 + 8s).size(), 0u);
}

TEST(PeerTable, MergesByKeyKeepingTheLatest) {
  auto t = own_table();
  t.offer(ann(2, 2, "old run"), kFrom, t0);
  t.offer(ann(3, 2, "new run"), kFrom, t0 + 1s);
  t.offer(ann(4, 4, "other"), kFrom, t0);
  auto rows = t.list(t0 + 1s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "new run");
  EXPECT_EQ(rows[1].name, "other");
  EXPECT_EQ(t.size(), 3u) << "the table itself keeps both runs until one expires";
}

TEST(PeerTable, FullTableEvictsLeastRecentlyHeard) {
  auto t = own_table();
  for (uint64_t i = 0; i < kCapacity; ++i) {
    t.offer(ann(100 + i, static_cast<uint8_t>(2 + i % 200)), kFrom, t0 + std::chrono::milliseconds(i));
  }
  ASSERT_EQ(t.size(), kCapacity);
  // A known nonce only replaces itself.
  t.offer(ann(100 + 5, 9), kFrom, t0 + 1s);
  EXPECT_EQ(t.size(), kCapacity);
  // The 257th nonce pushes out nonce 100, heard first.
  t.offer(ann(999, 250, "newcomer"), kFrom, t0 + 1s);
  EXPECT_EQ(t.size(), kCapacity);
  // Nonce 100 (key 2, heard at t0) is gone: key 2 is now only held by nonce 300 (heard at t0+200ms).
  auto rows = t.list(t0 + 1s);
  bool newcomer = false;
  for (const auto& r : rows) {
    if (r.name == "newcomer") newcomer = true;
    if (r.pubkey == key(2)) {
      EXPECT_EQ(r.last_seen, t0 + 200ms);
    }
  }
  EXPECT_TRUE(newcomer);
}

TEST(PeerTable, SortsByLowerCasedName) {
  auto t = own_table();
  t.offer(ann(2, 2, "gamma"), kFrom, t0);
  t.offer(ann(3, 3, "Beta"), kFrom, t0);
  t.offer(ann(4, 4, "alpha"), kFrom, t0);
  auto rows = t.list(t0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "alpha");
  EXPECT_EQ(rows[1].name, "Beta");
  EXPECT_EQ(rows[2].name, "gamma");
}

}  // namespace
}  // namespace quillory_core::discovery
