// The depacketizer against the RTP that ffmpeg's own muxer sends of a clip
// (H.264 STAP-A and FU-A, HEVC aggregation and fragmentation units): the
// access units that come out are the clip's, also with the packets padded
// and out of order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/proc/proc.h"
#include "base/short_names.h"
#include "render/stream/rtp.h"
#include "testing/h264_clip.h"
#include "testing/hevc_clip.h"
#include "testing/require.h"
#include "testing/rtp_sender.h"
#include "testing/temp_dir.h"

namespace quillory_render::stream::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPort = 5004;
// Gaps in what ffmpeg sends are no more than this while it runs (-re paces a
// 30-frame clip over one second).
constexpr int kQuietMs = 3000;

// Every datagram ffmpeg sends of `clip` to 127.0.0.1:kPort, in arrival order.
std::vector<Bytes> ffmpeg_rtp(const std::filesystem::path& clip, bool hevc) {
  proc::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int big = 8 << 20;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind";
    return {};
  }
  std::vector<std::string> input{"-i", clip.string(), "-c", "copy"};
  if (hevc) input.insert(input.end(), {"-strict", "experimental"});
  auto child = quillory_testing::spawn_ffmpeg_rtp(std::move(input), kPort);
  if (!child) return {};
  std::vector<Bytes> packets;
  Bytes buf(65536);
  for (;;) {
    pollfd p{sock.get(), POLLIN, 0};
    const bool running = child->running() && child->try_wait().value_or(std::nullopt) == std::nullopt;
    if (::poll(&p, 1, running ? kQuietMs : 0) <= 0) {
      if (!running) break;
      continue;
    }
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n > 0) packets.emplace_back(buf.begin(), buf.begin() + n);
  }
  const auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  return packets;
}

// An access unit as the fixture cuts it: every NAL unit behind a 4-byte start
// code, without trailing zero bytes (which belong to the next start code; the
// muxer sends them when its input splits there).
Bytes normalised(const Bytes& unit) {
  Bytes out;
  const auto nals = quillory_capture::rtp::split_nals(unit);
  for (std::size_t i = 0; i < nals.size(); ++i) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nals[i].begin(), nals[i].end());
  }
  return out;
}

std::vector<Bytes> depacketize(Codec codec, const std::vector<Bytes>& packets) {
  Reorder<Bytes> reorder(512);
  Depacketizer depacketizer(codec);
  std::vector<Bytes> units, ready;
  const auto handle = [&] {
    for (const Bytes& p : ready) {
      if (auto u = depacketizer.push(p)) units.push_back(normalised(u->data));
    }
    ready.clear();
  };
  const Instant now{};
  for (const Bytes& p : packets) {
    reorder.push_into(p, now, std::chrono::milliseconds(250), ready);
    handle();
  }
  reorder.flush(ready);
  handle();
  return units;
}

// The same packets with padding added (the padding bit and 1 to 9 bytes, the
// count last).
std::vector<Bytes> padded(std::vector<Bytes> packets) {
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto pad = static_cast<std::uint8_t>(1 + i % 9);
    packets[i][0] |= 0x20;
    packets[i].insert(packets[i].end(), pad - 1, 0x00);
    packets[i].push_back(pad);
  }
  return packets;
}

// The same packets with each pair after the first packet swapped (the first
// packet of a stream sets its sequence).
std::vector<Bytes> swapped(std::vector<Bytes> packets) {
  for (std::size_t i = 1; i + 1 < packets.size(); i += 2) std::swap(packets[i], packets[i + 1]);
  return packets;
}

std::string hex(const Bytes& b, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < b.size() && i < from + 12; ++i) out += fmt::format("{:02x} ", b[i]);
  return out;
}

// Where two lists of access units differ first, or nothing when they match.
std::string difference(const std::vector<Bytes>& got, const std::vector<Bytes>& want) {
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    std::size_t at = 0;
    while (at < got[i].size() && at < want[i].size() && got[i][at] == want[i][at]) ++at;
    return fmt::format("unit {} ({} bytes, want {}) differs at byte {}: {}/ want {}", i, got[i].size(), want[i].size(),
                       at, hex(got[i], at), hex(want[i], at));
  }
  if (got.size() != want.size()) return fmt::format("{} units, want {}", got.size(), want.size());
  return "";
}

// How many packets of each payload type (H.264: first byte AND 0x1F; HEVC:
// (first byte >> 1) AND 0x3F).
std::map<int, int> payload_types(const std::vector<Bytes>& packets, bool hevc) {
  std::map<int, int> out;
  for (const Bytes& p : packets) {
    Header h;
    if (parse_header(p, h) && !h.payload.empty()) ++out[hevc ? (h.payload[0] >> 1) & 0x3F : h.payload[0] & 0x1F];
  }
  return out;
}

// Each codec: the clip, and the two packet types ffmpeg must have used
// (H.264 STAP-A and FU-A; HEVC aggregation and fragmentation units).
TEST(FfmpegRtp, AggregatesAndFragmentsGiveTheClipsAccessUnits) {
  QUILLORY_REQUIRE(::access("/usr/bin/ffmpeg", X_OK) == 0, "no ffmpeg");
  struct Case {
    Codec codec;
    const char* file;
    int aggregate, fragment;
  };
  for (const Case c : {Case{Codec::H264, "clip.h264", 24, 28}, Case{Codec::H265, "clip.hevc", 48, 49}}) {
    SCOPED_TRACE(to_string(c.codec));
    quillory_testing::TempDir dir;
    const auto clip = dir.path() / c.file;
    const bool hevc = c.codec == Codec::H265;
    const std::string source = "testsrc2=size=320x240:rate=30";
    const auto units = hevc ? quillory_testing::hevc_access_units(clip, source, 30)
                            : quillory_testing::h264_access_units(clip, source, 30);
    const auto packets = ffmpeg_rtp(clip, hevc);
    ASSERT_FALSE(units.empty());
    ASSERT_FALSE(packets.empty());
    const auto types = payload_types(packets, hevc);
    EXPECT_GT(types.count(c.aggregate), 0u) << "aggregates";
    EXPECT_GT(types.count(c.fragment), 0u) << "fragments";
    EXPECT_EQ(difference(depacketize(c.codec, packets), units), "") << "as sent";
    EXPECT_EQ(difference(depacketize(c.codec, padded(packets)), units), "") << "padded";
    EXPECT_EQ(difference(depacketize(c.codec, swapped(packets)), units), "") << "out of order";
  }
}

}  // namespace
}  // namespace quillory_render::stream::rtp
