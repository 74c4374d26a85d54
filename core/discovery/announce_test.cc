#include "core/discovery/announce.h"

#include <gtest/gtest.h>

namespace quillory_core::discovery {
namespace {

Announce sample() {
  Announce a;
  a.id = 123456789;
  a.name = "desk";
  a.node_port = 40000;
  a.pubkey.fill(7);
  a.nonce = 0x0102030405060708;
  return a;
}

TEST(AnnounceCodec, RoundTripsWithAndWithoutId) {
  Announce a = sample();
  EXPECT_EQ(decode_announce(encode_announce(a)), a);
  a.id.reset();
  EXPECT_EQ(decode_announce(encode_announce(a)), a);
}

TEST(AnnounceCodec, SizeIs70PlusNameAnd4MoreWithId) {
  Announce a = sample();
  EXPECT_EQ(encode_announce(a).size(), 74u + a.name.size());
  a.id.reset();
  EXPECT_EQ(encode_announce(a).size(), 70u + a.name.size());
}

TEST(AnnounceCodec, LittleEndianLayout) {
  const auto bytes = encode_announce(sample());
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7), (std::vector<uint8_t>{0x53, 0x4C, 0x55, 0x50, 1, 0, 1}));
  EXPECT_EQ(bytes.back(), 0x01);  // nonce ends the datagram, low byte first
}

TEST(AnnounceCodec, TrailingBytesAreIgnored) {
  auto bytes = encode_announce(sample());
  bytes.insert(bytes.end(), {9, 9, 9});
  EXPECT_EQ(decode_announce(bytes), sample());
}

TEST(AnnounceCodec, RefusesMalformedDatagrams) {
  const auto good = encode_announce(sample());
  auto bad_presence = good;
  bad_presence[6] = 2;
  EXPECT_FALSE(decode_announce(bad_presence));

  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decode_announce(std::span(good.data(), cut))) << "cut at " << cut;
  }

  auto huge_len = good;
  huge_len[11 + 7] = 0xFF;  // top byte of the name length
  EXPECT_FALSE(decode_announce(huge_len));

  Announce a = sample();
  a.name = "\xC3\x28";
  EXPECT_FALSE(decode_announce(encode_announce(a)));
}

TEST(AnnounceCodec, KeepsMagicAndVersionAsRead) {
  Announce a = sample();
  a.version = 2;
  a.magic = 1;
  EXPECT_EQ(decode_announce(encode_announce(a)), a);
}

TEST(ClipName, CutsAt64BytesOnACharacterBoundary) {
  struct Case {
    std::string in;
    std::size_t want_bytes;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const Case cases[] = {
      {std::string(64, 'a'), 64},
      {std::string(65, 'a'), 64},
      {std::string(63, 'a') + e_acute, 63},  // would end inside the last character
      {std::string(62, 'a') + e_acute + "b", 64},
      {"", 0},
  };
  for (const auto& c : cases) {
    const auto out = clip_name(c.in);
    EXPECT_EQ(out.size(), c.want_bytes) << c.in;
    EXPECT_EQ(c.in.substr(0, out.size()), out);
  }
}

}  // namespace
}  // namespace quillory_core::discovery
