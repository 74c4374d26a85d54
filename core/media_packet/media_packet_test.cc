#include "core/media_packet/media_packet.h"

#include <gtest/gtest.h>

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
