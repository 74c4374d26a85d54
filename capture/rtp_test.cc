#include "capture/rtp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proto/wire.h"
#include "testing/rtp_video.h"
#include "testing/temp_dir.h"

namespace rtp = quillory_capture::rtp;
namespace wire = quillory_proto::wire;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

sockaddr_storage loopback(std::uint16_t port) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ss;
}

// A unit of `size` bytes starting with NAL header `header`, after a start code.
Bytes unit(std::size_t size, std::uint8_t header, bool four_byte_start = true) {
  Bytes b = four_byte_start ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.push_back(header);
  for (std::size_t i = 1; i < size; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Received {
  std::vector<Bytes> packets;
};

Received receive_all(quillory_testing::UdpIntake& rx, std::size_t n) {
  Received r;
  while (r.packets.size() < n) {
    auto p = rx.receive(5000ms);
    if (!p) break;
    r.packets.push_back(std::move(*p));
  }
  return r;
}

TEST(SplitNals, UnitsBetweenStartCodesWithoutTrailingZeros) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
  };
  const std::vector<Case> cases = {
      {"no start code", {1, 2, 3, 4}, {}},
      {"too short", {0, 0}, {}},
      {"three-byte", {9, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2}, {{0x67, 1}, {0x68, 2}}},
      {"four-byte leaves no zero", {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x65, 3}, {{0x67, 1}, {0x65, 3}}},
      {"zeros-only unit dropped", {0, 0, 1, 0, 0, 0, 0, 1, 0x41}, {{0x41}}},
      {"six units keep order", concat({unit(2, 1), unit(2, 2), unit(2, 3), unit(2, 4), unit(2, 5), unit(2, 6)}),
       {{1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {6, 8}}},
  };
  for (const auto& c : cases) {
    const auto units = rtp::split_nals(c.stream);
    ASSERT_EQ(units.size(), c.units.size()) << c.name;
    for (std::size_t i = 0; i < units.size(); ++i)
      EXPECT_EQ(Bytes(units[i].begin(), units[i].end()), c.units[i]) << c.name << " unit " << i;
  }
  EXPECT_EQ(rtp::split_nals(cases.back().stream).overflow.size(), 2u);
}

class Sender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = quillory_testing::UdpIntake::bind();
    ASSERT_TRUE(bound) << bound.error();
    rx_.emplace(std::move(*bound));
    auto s = rtp::RtpSender::create(loopback(rx_->port()));
    ASSERT_TRUE(s) << s.error().message();
    sender_.emplace(std::move(*s));
  }
  std::optional<quillory_testing::UdpIntake> rx_;
  std::optional<rtp::RtpSender> sender_;
};

TEST_F(Sender, UnitSizesAroundTheLimitAndFragmentHeaders) {
  const std::uint16_t seq0 = sender_->next_sequence();
  EXPECT_NE(sender_->ssrc(), 0u);
  // 1188 bytes: one whole packet of 1200 bytes.
  auto one = sender_->send_access_unit(unit(1188, 0x65), 1000);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, 1u);
  auto got = receive_all(*rx_, 1);
  ASSERT_EQ(got.packets.size(), 1u);
  const Bytes& p = got.packets[0];
  EXPECT_EQ(p.size(), 1200u);
  EXPECT_EQ(p[0], 0x80);
  EXPECT_EQ(p[1], 0xE0);
  EXPECT_EQ(wire::get_be16(&p[2]), seq0);
  EXPECT_EQ(wire::get_be32(&p[4]), 1000u);
  EXPECT_EQ(wire::get_be32(&p[8]), sender_->ssrc());
  EXPECT_EQ(p[12], 0x65);

  // 1189 bytes: two fragments with 1186 and 2 bytes after the header.
  auto two = sender_->send_access_unit(unit(1189, 0x65), 4000);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2u);
  got = receive_all(*rx_, 2);
  ASSERT_EQ(got.packets.size(), 2u);
  const Bytes &a = got.packets[0], &b = got.packets[1];
  EXPECT_EQ(a.size(), 12u + 2 + 1186);
  EXPECT_EQ(b.size(), 12u + 2 + 2);
  EXPECT_EQ(a[1], 0x60);
  EXPECT_EQ(b[1], 0xE0);
  EXPECT_EQ(a[12], (0x65 & 0xE0) | 28);
  EXPECT_EQ(a[13], 0x80 | 0x05);
  EXPECT_EQ(b[13], 0x40 | 0x05);
  EXPECT_EQ(wire::get_be16(&a[2]), static_cast<std::uint16_t>(seq0 + 1));
  EXPECT_EQ(wire::get_be16(&b[2]), static_cast<std::uint16_t>(seq0 + 2));
  const Bytes whole = unit(1189, 0x65);
  EXPECT_TRUE(std::equal(a.begin() + 14, a.end(), whole.begin() + 5));
  EXPECT_TRUE(std::equal(b.begin() + 14, b.end(), whole.begin() + 5 + 1186));
}

TEST_F(Sender, ParameterSetsAndSliceMarkOnlyTheLastPacket) {
  const Bytes au = concat({unit(20, 0x67), unit(6, 0x68), unit(3000, 0x65)});
  EXPECT_EQ(rtp::split_nals(au).size(), 3u);
  auto n = sender_->send_access_unit(au, 77);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 5u);  // SPS, PPS, three fragments of the slice
  auto got = receive_all(*rx_, 5);
  ASSERT_EQ(got.packets.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((got.packets[i][1] & 0x80) != 0, i == 4) << i;
  EXPECT_EQ(got.packets[0][12], 0x67);
  EXPECT_EQ(got.packets[1][12], 0x68);
  EXPECT_EQ(got.packets[2][13] & 0x80, 0x80);
  EXPECT_EQ(got.packets[4][13] & 0x40, 0x40);
}

TEST_F(Sender, NoStartCodeSendsNothing) {
  auto n = sender_->send_access_unit(Bytes{1, 2, 3, 4, 5}, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(rx_->receive(50ms));
}

TEST(SenderErrors, ASendErrorEndsTheUnitAndItsSequenceIsReused) {
  // A port nobody listens on: the refusal of the first packet fails the second send.
  std::uint16_t port = 0;
  {
    auto probe = quillory_testing::UdpIntake::bind();
    ASSERT_TRUE(probe);
    port = probe->port();
  }
  auto s = rtp::RtpSender::create(loopback(port));
  ASSERT_TRUE(s);
  const std::uint16_t seq0 = s->next_sequence();
  auto r = s->send_access_unit(concat({unit(10, 0x67), unit(10, 0x68), unit(10, 0x65)}), 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::connection_refused);
  EXPECT_EQ(s->next_sequence(), static_cast<std::uint16_t>(seq0 + 1));

  // Someone listens now: the next unit starts with the sequence number that failed.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr = loopback(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)), 0);
  auto ok = s->send_access_unit(unit(10, 0x65), 6);
  ASSERT_TRUE(ok) << ok.error().message();
  std::uint8_t buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GE(n, 12);
  EXPECT_EQ(wire::get_be16(&buf[2]), static_cast<std::uint16_t>(seq0 + 1));
}

// A real H.264 encode (ffmpeg, one access unit delimiter per picture) sent
// access unit by access unit decodes picture for picture.
TEST(SenderDecode, AnEncodedStreamDecodes) {
  quillory_testing::TempDir dir;
  const auto file = dir.path() / "clip.h264";
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 10 "
                          "-c:v libx264 -bf 0 -g 5 -x264-params aud=1 -f h264 '" + file.string() + "' </dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(file, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(stream.empty());
  // Access units begin at each delimiter (NAL type 9).
  std::vector<Bytes> units;
  const auto nals = rtp::split_nals(stream);
  for (std::size_t i = 0; i < nals.size(); ++i) {
    if ((nals[i][0] & 0x1F) == 9 || units.empty()) units.emplace_back();
    const Bytes start{0, 0, 0, 1};
    units.back().insert(units.back().end(), start.begin(), start.end());
    units.back().insert(units.back().end(), nals[i].begin(), nals[i].end());
  }
  ASSERT_EQ(units.size(), 10u);

  auto rx = quillory_testing::UdpIntake::bind();
  ASSERT_TRUE(rx);
  auto s = rtp::RtpSender::create(loopback(rx->port()));
  ASSERT_TRUE(s);
  quillory_testing::RtpVideoDecoder dec;
  int frames = 0, keys = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto n = s->send_access_unit(units[i], static_cast<std::uint32_t>(i * 9000));
    ASSERT_TRUE(n);
    for (std::size_t k = 0; k < *n; ++k) {
      auto p = rx->receive(5000ms);
      ASSERT_TRUE(p);
      for (const auto& f : dec.feed(*p)) {
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        ++frames;
        keys += f.key;
      }
    }
  }
  EXPECT_GE(frames, 9);  // the decoder may hold the last picture back
  EXPECT_GE(keys, 2);
}

}  // namespace
