#include "core/service/media/retransmit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/media_packet/media_packet.h"

namespace retransmit = quillory_core::service::media::retransmit;
using quillory_core::media_packet::PacketBytes;

namespace {

using History = retransmit::RetransmitHistory<std::string>;

std::vector<std::uint16_t> answer(History& h, const std::vector<std::uint16_t>& nack) {
  std::vector<std::uint16_t> out;
  for (const auto& [seq, pkt] : h.requested(nack)) {
    EXPECT_EQ(pkt, "p" + std::to_string(seq));
    out.push_back(seq);
  }
  return out;
}

History with(std::size_t capacity, const std::vector<std::uint16_t>& seqs) {
  History h(capacity);
  for (auto s : seqs) EXPECT_EQ(h.remember_owned(s, "p" + std::to_string(s)), "p" + std::to_string(s));
  return h;
}

TEST(RetransmitHistory, AnswersFromTheRingOldestFirst) {
  struct Case {
    std::size_t capacity;
    std::vector<std::uint16_t> remembered;
    std::vector<std::uint16_t> nack;
    std::vector<std::uint16_t> answered;
  };
  const std::vector<Case> cases = {
      {3, {1, 2, 3, 4}, {1, 4}, {4}},
      {3, {1, 2, 3, 4}, {4, 2, 2, 9}, {2, 4}},
      {3, {1, 2, 3, 4}, {}, {}},
      {0, {1, 2}, {2, 1}, {2}},                        // capacity 0 behaves as 1
      {0, {1, 2}, {1, 2}, {}},                         // ... and takes one number
      {4, {7, 7, 8}, {7}, {7, 7}},                     // no de-duplication of stored numbers
      {5, {65534, 65535, 0, 1}, {0, 65535}, {65535, 0}},  // across the wrap
      {1024, {}, {1, 2, 3}, {}},
  };
  for (const auto& c : cases) {
    History h = with(c.capacity, c.remembered);
    EXPECT_EQ(answer(h, c.nack), c.answered) << "capacity " << c.capacity;
    EXPECT_LE(h.size(), std::max<std::size_t>(c.capacity, 1));
  }
}

TEST(RetransmitHistory, RecentFindsANumberOfTheRunEndingAtTheNewest) {
  History h = with(4, {65533, 65534, 65535, 0, 1});  // 65533 evicted, across the wrap
  for (std::uint16_t s : {65534, 65535, 0, 1}) {
    ASSERT_NE(h.recent(s), nullptr) << s;
    EXPECT_EQ(*h.recent(s), "p" + std::to_string(s));
  }
  for (std::uint16_t s : {65533, 2, 100}) EXPECT_EQ(h.recent(s), nullptr) << s;
  // Out of the run: where the number would sit holds another one.
  History gap = with(8, {1, 2, 4});
  EXPECT_EQ(*gap.recent(4), "p4");
  EXPECT_EQ(gap.recent(2), nullptr);
  EXPECT_EQ(History(3).recent(0), nullptr);
}

TEST(RetransmitHistory, RequestsDoNotLeakIntoEachOther) {
  History h = with(8, {1, 2, 3, 4, 5});
  EXPECT_EQ(answer(h, {1, 2}), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(answer(h, {5}), (std::vector<std::uint16_t>{5}));
  EXPECT_EQ(answer(h, {}), (std::vector<std::uint16_t>{}));
}

TEST(RetransmitHistory, TakesAtMostCapacityDistinctNumbers) {
  History h = with(3, {10, 11, 12});
  // 1, 2 and 3 fill the set; 10 to 12 are ignored.
  EXPECT_EQ(answer(h, {1, 2, 2, 3, 10, 11, 12}), (std::vector<std::uint16_t>{}));
  EXPECT_EQ(answer(h, {1, 1, 12, 2}), (std::vector<std::uint16_t>{12}));
  auto lazy = History::new_lazy(3);
  lazy.remember_owned(9, "p9");
  EXPECT_EQ(answer(lazy, {9}), (std::vector<std::uint16_t>{9}));
}

TEST(RetransmitHistory, EvictionReleasesTheSharedPacket) {
  retransmit::RetransmitHistory<PacketBytes> h(2);
  PacketBytes first(std::vector<std::uint8_t>(1200, 1));
  PacketBytes sent = first.share();
  const PacketBytes& stored = h.remember_owned(1, std::move(first));
  EXPECT_EQ(stored.data().data(), sent.data().data());  // shared, not copied
  h.remember_owned(2, PacketBytes(std::vector<std::uint8_t>(10, 2)));
  h.remember_owned(3, PacketBytes(std::vector<std::uint8_t>(10, 3)));
  std::vector<std::uint16_t> nack = {3, 2, 1};
  std::vector<std::uint16_t> got;
  for (const auto& [seq, pkt] : h.requested(nack)) got.push_back(seq);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{2, 3}));
}

}  // namespace
