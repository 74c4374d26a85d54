#include "core/media_packet/media_packet.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillory_core::media_packet {
namespace {

TEST(PacketBytes, SharingAnOwnedValueKeepsOneAllocation) {
  PacketBytes first(PacketBytes::Bytes{1, 2, 3, 4});
  const auto* original = first.data().data();
  PacketBytes a = first.share();
  PacketBytes b = first.share();
  EXPECT_FALSE(first.is_owned());
  EXPECT_EQ(a.data().data(), original);  // the vector moved, its buffer did not
  EXPECT_EQ(b.data().data(), original);
  first = PacketBytes();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a.data()[3], 4);
  EXPECT_EQ(b.share().data().data(), original);
}

TEST(PacketBytes, OffsetFormSkipsLeadingBytesWithoutCopying) {
  struct Case {
    std::size_t offset;
    std::size_t size;
  };
  for (const Case c : {Case{0, 4}, Case{1, 3}, Case{4, 0}, Case{9, 0}}) {
    PacketBytes::Bytes frame{1, 2, 3, 4};
    const auto* buffer = frame.data();
    PacketBytes tail(std::move(frame), c.offset);
    ASSERT_EQ(tail.size(), c.size) << c.offset;
    if (c.size > 0) EXPECT_EQ(tail.data().data(), buffer + c.offset);
    PacketBytes shared = tail.share();  // the vector moves into a shared one, the view stays
    EXPECT_EQ(shared.size(), c.size);
    EXPECT_EQ(tail.share().size(), c.size);
    if (c.size > 0) EXPECT_EQ(shared.data().data(), buffer + c.offset);
  }
}

TEST(PacketBytes, LastHandleReturnsTheBlockToTheThreadsCache) {
  // Warm the cache, then count: sharing and dropping packets in turn takes
  // a block from the cache and gives it back.
  {
    PacketBytes warm(PacketBytes::Bytes{1});
    (void)warm.share();
  }
  const std::size_t cached = PacketBytes::cached_blocks();
  ASSERT_GE(cached, 1u);
  for (int i = 0; i < 3; ++i) {
    PacketBytes p(PacketBytes::Bytes{1, 2, 3});
    PacketBytes a = p.share();
    EXPECT_EQ(PacketBytes::cached_blocks(), cached - 1);
    p = PacketBytes();
    EXPECT_EQ(PacketBytes::cached_blocks(), cached - 1);  // `a` still holds it
    a = PacketBytes();
    EXPECT_EQ(PacketBytes::cached_blocks(), cached);
  }
  // A recycled block starts from one handle and the new packet's bytes.
  PacketBytes q(PacketBytes::Bytes{7, 8});
  PacketBytes q2 = q.share();
  EXPECT_EQ(std::vector<std::uint8_t>(q2.data().begin(), q2.data().end()), (std::vector<std::uint8_t>{7, 8}));
}

TEST(PacketBytes, SharesDroppedOnOtherThreadsStayIntact) {
  // Each thread drops its share in any order; the bytes stay readable until
  // the last one goes, and threads that end free what they cached.
  constexpr int kPackets = 200;
  std::vector<PacketBytes> mine;
  std::vector<PacketBytes> theirs;
  for (int i = 0; i < kPackets; ++i) {
    PacketBytes p(PacketBytes::Bytes(64, static_cast<std::uint8_t>(i)));
    theirs.push_back(p.share());
    mine.push_back(std::move(p));
  }
  std::thread other([&] {
    for (auto& t : theirs) {
      EXPECT_EQ(t.size(), 64u);
      t = PacketBytes();
    }
  });
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_EQ(mine[static_cast<std::size_t>(i)].size(), 64u);
    EXPECT_EQ(mine[static_cast<std::size_t>(i)].data()[63], static_cast<std::uint8_t>(i));
  }
  other.join();
  for (const auto& p : mine) EXPECT_EQ(p.data()[0], p.data()[63]);
  mine.clear();
}

TEST(PacketBytes, MovedFromShareIsEmpty) {
  PacketBytes p(PacketBytes::Bytes{1, 2});
  PacketBytes a = p.share();
  PacketBytes b = std::move(a);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from values read as empty
  EXPECT_EQ(a.share().size(), 0u);
}

TEST(PacketRef, CopiesOnlyWhenKeptAndOnlyOnce) {
  std::uint8_t buffer[] = {9, 8, 7};
  PacketRef unkept(buffer);
  EXPECT_EQ(unkept.data().data(), buffer);
  EXPECT_FALSE(unkept.copied());

  PacketRef kept(buffer);
  PacketBytes recorder = kept.keep();
  PacketBytes webrtc = kept.keep();
  EXPECT_TRUE(kept.copied());
  EXPECT_NE(recorder.data().data(), buffer);
  EXPECT_EQ(recorder.data().data(), webrtc.data().data());
  buffer[0] = 0;  // the receive buffer is reused for the next packet
  EXPECT_EQ(recorder.data()[0], 9);
}

}  // namespace
}  // namespace quillory_core::media_packet
