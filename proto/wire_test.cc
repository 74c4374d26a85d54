#include "proto/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory_proto::wire {
namespace {

std::vector<uint8_t> B(std::initializer_list<uint8_t> b) { return b; }

TEST(WireWriter, IntegersAreLittleEndianAndFlagsOneByte) {
  auto out = encode_with([](auto& w) {
    w.u16(0x0102);
    w.u32(0x03040506);
    w.u64(0x0708090a0b0c0d0e);
    w.boolean(true);
    w.flag(false);
    w.tag(2);
  });
  EXPECT_EQ(out, B({0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07, 1, 0,
                    2, 0, 0, 0}));
}

TEST(WireWriter, ByteStringsAndTextsCarryU64Length) {
  const std::vector<uint8_t> payload = {0xAA, 0xBB};
  auto out = encode_with([&](auto& w) {
    w.bytes(payload);
    w.text("hi");
  });
  EXPECT_EQ(out, B({2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}));
}

TEST(WireWriter, OverrunIsAProgrammingError) {
  std::array<uint8_t, 3> buf{};
  Writer w(buf);
  EXPECT_THROW(w.u32(1), std::logic_error);
}

TEST(WireReader, ReadsWhatTheWriterWrote) {
  auto bytes = encode_with([](auto& w) {
    w.u16(7);
    w.u64(1ull << 40);
    w.boolean(false);
    w.text("ü");
  });
  Reader r(bytes);
  EXPECT_EQ(r.u16(), 7);
  EXPECT_EQ(r.u64(), 1ull << 40);
  EXPECT_FALSE(r.boolean());
  EXPECT_EQ(r.text(), "ü");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(WireReader, ShortInputLatchesTruncated) {
  const auto bytes = B({1, 2, 3});
  Reader r(bytes);
  EXPECT_EQ(r.u32(), 0u);
  EXPECT_EQ(r.error(), DecodeError::Truncated);
  EXPECT_EQ(r.u8(), 0);  // nothing more is read after a failure
  EXPECT_EQ(r.error(), DecodeError::Truncated);
}

TEST(WireReader, HugeLengthFailsWithoutAllocating) {
  // A length of 2^64-1 in front of two bytes: refused before any view exists.
  const auto bytes = B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1, 2});
  Reader r(bytes);
  EXPECT_TRUE(r.bytes().empty());
  EXPECT_EQ(r.error(), DecodeError::Truncated);
}

TEST(WireReader, LengthExactlyToTheEndIsAccepted) {
  const auto bytes = B({2, 0, 0, 0, 0, 0, 0, 0, 9, 8});
  Reader r(bytes);
  auto v = r.bytes();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), B({9, 8}));
}

TEST(WireReader, BoolAndFlagRejectOtherValues) {
  const auto two = B({2});
  Reader a(two);
  a.boolean();
  EXPECT_EQ(a.error(), DecodeError::BadBool);
  Reader b(two);
  b.flag();
  EXPECT_EQ(b.error(), DecodeError::BadTag);
}

TEST(WireReader, TagOutOfRangeFails) {
  const auto seven = B({7, 0, 0, 0});
  Reader r(seven);
  EXPECT_EQ(r.tag(7), 7u);
  EXPECT_EQ(r.error(), DecodeError::BadTag);
  Reader ok(seven);
  EXPECT_EQ(ok.tag(8), 7u);
  EXPECT_TRUE(ok.ok());
}

TEST(WireUtf8, AcceptsValidRejectsMalformed) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xBC}, true},                // ü
      {{0xF0, 0x9F, 0x98, 0x80}, true},    // U+1F600
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},    // U+10FFFF
      {{0xC0, 0xAF}, false},               // overlong
      {{0xE0, 0x80, 0xAF}, false},         // overlong
      {{0xED, 0xA0, 0x80}, false},         // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},   // above U+10FFFF
      {{0xC3}, false},                     // cut short
      {{0x80}, false},                     // stray continuation
      {{0xFF}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(WireText, InvalidUtf8IsADecodeError) {
  const auto bytes = B({1, 0, 0, 0, 0, 0, 0, 0, 0xFF});
  Reader r(bytes);
  r.text();
  EXPECT_EQ(r.error(), DecodeError::BadUtf8);
}

TEST(WireBigEndian, RoundTripsAndByteOrder) {
  uint8_t b[8];
  put_be32(b, 0x00010000);
  EXPECT_EQ(B({b[0], b[1], b[2], b[3]}), B({0, 1, 0, 0}));
  EXPECT_EQ(get_be32(b), 0x00010000u);
  put_be16(b, 0xBEEF);
  EXPECT_EQ(get_be16(b), 0xBEEF);
  EXPECT_EQ(b[0], 0xBE);
  put_be64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(get_be64(b), 0x0102030405060708ull);
}

TEST(WireLittleEndian, FixedOffsetHelpersMatchTheWriter) {
  uint8_t b[8];
  put_le16(b, 0x0102);
  EXPECT_EQ(B({b[0], b[1]}), B({0x02, 0x01}));
  EXPECT_EQ(get_le16(b), 0x0102);
  put_le32(b, 0x03040506);
  EXPECT_EQ(B({b[0], b[1], b[2], b[3]}), B({0x06, 0x05, 0x04, 0x03}));
  EXPECT_EQ(get_le32(b), 0x03040506u);
  put_le64(b, 0x0708090a0b0c0d0eull);
  const auto written = encode_with([](auto& w) { w.u64(0x0708090a0b0c0d0eull); });
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), written);
  EXPECT_EQ(get_le64(b), 0x0708090a0b0c0d0eull);
  // The high bit of every byte survives the widening.
  put_le64(b, 0xfffefdfcfbfaf9f8ull);
  EXPECT_EQ(get_le64(b), 0xfffefdfcfbfaf9f8ull);
  EXPECT_EQ(get_le16(b), 0xf9f8);
}

TEST(WireBigEndian, AppendGoesBehindWhatIsThere) {
  std::vector<uint8_t> out = {0x99};
  append_be16(out, 0xBEEF);
  append_be32(out, 0x01020304);
  EXPECT_EQ(out, B({0x99, 0xBE, 0xEF, 1, 2, 3, 4}));
  EXPECT_EQ(get_be32(out.data() + 3), 0x01020304u);
  EXPECT_EQ(get_be64(B({0xff, 0xfe, 0, 0, 0, 0, 0, 1}).data()), 0xfffe000000000001ull);
}

}  // namespace
}  // namespace quillory_proto::wire
