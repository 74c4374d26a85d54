#include "core/wake/wake.h"

#include <gtest/gtest.h>

namespace {

namespace wake = quillory_core::wake;

const wake::Mac kMac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

TEST(ParseMac, SeparatorsCaseAndSpacesGiveOneAddress) {
  for (const char* text : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a2b3c4d5e", "  00:1A:2b:3C:4d:5E\t\n",
                           "00:1a-2b::3c--4d5e", ":001a2b3c4d5e-", "0:0:1:a2b3c4d5e"}) {
    EXPECT_EQ(wake::parse_mac(text), kMac) << text;
  }
}

TEST(ParseMac, Refusals) {
  for (const char* text : {"", "   ", ":-:", "001a2b3c4d5", "001a2b3c4d5e0", "00.1a.2b.3c.4d.5e", "00 1a 2b 3c 4d 5e",
                           "00_1a_2b_3c_4d_5e", "001a2b3c4d5g", "0x001a2b3c4d5e",
                           "00:00:00:00:00:00", "01:1a:2b:3c:4d:5e", "ff:ff:ff:ff:ff:ff", "33:33:00:00:00:01",
                           "03-00-00-00-00-00", "\xc2\xa0" "001a2b3c4d5e" "x"}) {
    EXPECT_FALSE(wake::parse_mac(text)) << text;
  }
  EXPECT_EQ(wake::parse_mac("02:00:00:00:00:00"), (wake::Mac{0x02, 0, 0, 0, 0, 0}));  // even first byte: one machine
}

TEST(MacText, LowerCaseWithColons) {
  EXPECT_EQ(wake::mac_text(kMac), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(wake::mac_text({0xAB, 0xCD, 0xEF, 0x01, 0x02, 0xff}), "ab:cd:ef:01:02:ff");
  EXPECT_EQ(wake::parse_mac(wake::mac_text(kMac)), kMac);
}

TEST(MagicPacket, SyncThenSixteenCopies) {
  const auto packet = wake::magic_packet(kMac);
  ASSERT_EQ(packet.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xff) << i;
  for (std::size_t copy = 0; copy < 16; ++copy) {
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[6 + copy * 6 + i], kMac[i]) << copy << " " << i;
  }
}

}  // namespace
