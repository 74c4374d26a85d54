// The recording's transport stream: fixed bytes of its tables, time stamps
// and stuffing, and streams of real clips read back by ffprobe and ffmpeg.
#include "app/shared/recording/ts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/ffprobe.h"
#include "testing/h264_clip.h"
#include "testing/hevc_clip.h"
#include "testing/mpegts_check.h"
#include "testing/opus_packets.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace quillory::recording::ts {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packet(const Buffer& out, std::size_t i) {
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(i * kPacketSize),
               out.begin() + static_cast<std::ptrdiff_t>((i + 1) * kPacketSize));
}
Bytes bytes(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}
std::uint16_t pid_of(const Bytes& p) { return static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]); }

TEST(Crc32, ChecksTheStandardValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0x0376E6E7u);
}

TEST(Tables, ThePatIsFixed) {
  TsMux mux(false, kStreamTypeH264);
  Buffer out;
  mux.tables(out);
  ASSERT_EQ(out.size(), 2 * kPacketSize);
  const Bytes pat = packet(out, 0);
  EXPECT_EQ(bytes(pat, 0, 4), (Bytes{0x47, 0x40, 0x00, 0x10}));
  EXPECT_EQ(pat[4], 0x00) << "pointer_field";
  EXPECT_EQ(bytes(pat, 5, 16),
            (Bytes{0x00, 0xb0, 0x0d, 0x00, 0x01, 0xc1, 0x00, 0x00, 0x00, 0x01, 0xf0, 0x00, 0x2a, 0xb1, 0x04, 0xb2}));
  EXPECT_EQ(bytes(pat, 21, kPacketSize - 21), Bytes(kPacketSize - 21, 0xFF));
}

TEST(Tables, ThePmtOfEachCodecWithAndWithoutAudio) {
  struct Case {
    std::uint8_t stream_type;
    bool audio;
    std::uint8_t section_length;
    Bytes crc;
  };
  const Case cases[] = {
      {kStreamTypeH264, false, 18, {0x15, 0xbd, 0x4d, 0x56}},
      {kStreamTypeH264, true, 33, {0xae, 0xa9, 0x63, 0xed}},
      {kStreamTypeHevc, true, 33, {0x51, 0xcd, 0xc3, 0x03}},
      {kStreamTypeHevc, false, 18, {0x2f, 0x00, 0x6e, 0xe7}},
  };
  for (const Case& c : cases) {
    TsMux mux(c.audio, c.stream_type);
    Buffer out;
    mux.tables(out);
    const Bytes pmt = packet(out, 1);
    EXPECT_EQ(bytes(pmt, 0, 5), (Bytes{0x47, 0x50, 0x00, 0x10, 0x00})) << int{c.stream_type} << c.audio;
    EXPECT_EQ(pmt[7], c.section_length) << int{c.stream_type} << c.audio;
    EXPECT_EQ(pmt[17], c.stream_type);
    EXPECT_EQ(bytes(pmt, 5 + 3 + c.section_length - 4, 4), c.crc) << int{c.stream_type} << c.audio;
    if (c.audio) {
      EXPECT_EQ(bytes(pmt, 29, 4), (Bytes{'O', 'p', 'u', 's'}));
    }
  }
}

TEST(Pts, EncodesTheStreamTimeWithMarkerBits) {
  EXPECT_EQ(pts_bytes(90000), (std::array<std::uint8_t, 5>{0x21, 0x00, 0x05, 0xbf, 0x21}));
  EXPECT_EQ(pts_bytes(0), (std::array<std::uint8_t, 5>{0x21, 0x00, 0x01, 0x00, 0x01}));
  EXPECT_EQ(pts_bytes((std::uint64_t{1} << 33) + 90000), pts_bytes(90000)) << "33 bits";
}

TEST(Video, AKeyFrameIsPrecededByTheTablesAndCarriesThePcr) {
  TsMux mux(false, kStreamTypeH264);
  Buffer out;
  mux.tables(out);
  const Bytes unit = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  mux.video(out, 90000, true, unit);
  ASSERT_EQ(out.size(), 5 * kPacketSize) << "tables, tables again, one video packet";
  EXPECT_EQ(pid_of(packet(out, 2)), kPatPid);
  EXPECT_EQ(pid_of(packet(out, 3)), kPmtPid);
  EXPECT_EQ(mux.cc_pat(), 2);
  EXPECT_EQ(mux.cc_pmt(), 2);
  const Bytes v = packet(out, 4);
  EXPECT_EQ(bytes(v, 0, 4), (Bytes{0x47, 0x41, 0x00, 0x30})) << "unit start, adaptation field and payload";
  EXPECT_EQ(v[5], 0x50) << "PCR and random access";
  EXPECT_EQ(bytes(v, 6, 6), (Bytes{0x00, 0x00, 0x9e, 0x34, 0x7e, 0x00})) << "PCR base 81000";
  // A short PES: the rest of the adaptation field is 0xFF stuffing, the PES at the very end.
  const std::size_t pes = kPacketSize - (14 + 6 + unit.size());
  EXPECT_EQ(v[4], pes - 5) << "adaptation_field_length";
  EXPECT_EQ(bytes(v, 12, pes - 12), Bytes(pes - 12, 0xFF));
  EXPECT_EQ(bytes(v, pes, 14), (Bytes{0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0x84, 0x80, 0x05, 0x21, 0x00, 0x05, 0xbf, 0x21}));
  EXPECT_EQ(bytes(v, pes + 14, 6), (Bytes{0, 0, 0, 1, 0x09, 0xF0})) << "an access unit delimiter put in front";
  EXPECT_EQ(bytes(v, pes + 20, unit.size()), unit);
}

TEST(Video, ADeltaFrameHasThePcrWithoutRandomAccessAndNoTables) {
  TsMux mux(false, kStreamTypeH264);
  Buffer out;
  mux.video(out, 5000, false, Bytes{0, 0, 0, 1, 0x41, 0x9a});
  ASSERT_EQ(out.size(), kPacketSize);
  EXPECT_EQ(out[5], 0x10) << "PCR only";
  EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 12), (Bytes{0, 0, 0, 0, 0x7e, 0})) << "0 below the lead";
}

TEST(Video, AnAccessUnitThatOpensWithADelimiterGetsNoSecondOne) {
  struct Case {
    std::uint8_t type;
    Bytes unit;
    bool adds;
  };
  const Case cases[] = {
      {kStreamTypeH264, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41}, false},
      {kStreamTypeH264, {0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41}, false},
      {kStreamTypeH264, {0, 0, 0, 1, 0x09}, true},  // a delimiter needs two bytes
      {kStreamTypeH264, {0, 0, 0, 1, 0x41, 0x9a}, true},
      {kStreamTypeHevc, {0, 0, 0, 1, 0x46, 0x01, 0x10, 0, 0, 0, 1, 0x02, 0x01}, false},
      {kStreamTypeHevc, {0, 0, 0, 1, 0x02, 0x01}, true},
      {kStreamTypeHevc, {0x02, 0x01}, true},  // no start code
  };
  for (const Case& c : cases) {
    TsMux mux(false, c.type);
    Buffer out;
    mux.video(out, 90000, false, c.unit);
    const std::size_t aud = c.adds ? (c.type == kStreamTypeH264 ? 6 : 7) : 0;
    const std::size_t at = kPacketSize - c.unit.size() - aud;
    EXPECT_EQ(bytes(out, kPacketSize - c.unit.size(), c.unit.size()), c.unit);
    if (c.adds && c.type == kStreamTypeHevc) {
      EXPECT_EQ(bytes(out, at, 7), (Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50}));
    }
    EXPECT_EQ(bytes(out, at - 14, 4), (Bytes{0, 0, 1, 0xe0})) << "the PES header right before";
  }
}

// A PES (given by its length) split without PCR or random access: the
// adaptation field of the last packet.
TEST(Packetize, TheLastPacketIsStuffed) {
  struct Case {
    std::size_t pes;
    std::size_t packets;
    int last_adaptation_length;  // -1: none
  };
  const Case cases[] = {
      {184, 1, -1},       // exactly one payload
      {183, 1, 0},        // the adaptation field's length byte alone
      {182, 1, 1},        // its flags byte alone
      {100, 1, 83},       // flags and 82 bytes of 0xFF
      {184 + 183, 2, 0},  // the last piece is 183 bytes
      {184 + 182, 2, 1},
      {368, 2, -1},
  };
  for (const Case& c : cases) {
    Bytes pes(c.pes);
    for (std::size_t i = 0; i < pes.size(); ++i) pes[i] = static_cast<std::uint8_t>(i);
    Buffer out;
    std::uint8_t counter = 14;
    packetize(out, 0x0101, counter, pes, false, 0, false);
    ASSERT_EQ(out.size(), c.packets * kPacketSize) << c.pes;
    EXPECT_EQ(counter, (14 + c.packets) % 16) << c.pes;
    const Bytes last = packet(out, c.packets - 1);
    if (c.last_adaptation_length < 0) {
      EXPECT_EQ(last[3] & 0x30, 0x10) << c.pes;
    } else {
      EXPECT_EQ(last[3] & 0x30, 0x30) << c.pes;
      EXPECT_EQ(last[4], c.last_adaptation_length) << c.pes;
      if (c.last_adaptation_length >= 1) {
        EXPECT_EQ(last[5], 0x00) << "flags, " << c.pes;
      }
      for (int i = 1; i < c.last_adaptation_length; ++i) {
        EXPECT_EQ(last[5 + i], 0xFF) << c.pes;
      }
    }
    EXPECT_EQ(last.back(), pes.back()) << "the payload ends the packet, " << c.pes;
    EXPECT_EQ(out[1], 0x41) << "unit start on the first packet";
    EXPECT_EQ(quillory_testing::check_transport_stream(out), "");
  }
}

TEST(Audio, OpusUnitsCarryTheirSizeIn255ths) {
  struct Case {
    std::size_t size;
    Bytes au_size;
  };
  const Case cases[] = {{254, {0xFE}}, {255, {0xFF, 0x00}}, {510, {0xFF, 0xFF, 0x00}}, {1, {0x01}}};
  for (const Case& c : cases) {
    TsMux mux(true, kStreamTypeH264);
    Buffer out;
    const Bytes opus(c.size, 0xAB);
    mux.audio(out, 90000, opus);
    ASSERT_FALSE(out.empty());
    // The PES starts the first packet's payload (no adaptation field when it is long enough).
    const std::size_t pes = out[3] & 0x20 ? 5 + out[4] : 4;
    const std::size_t unit = 2 + c.au_size.size() + c.size;
    EXPECT_EQ(bytes(out, pes, 6), (Bytes{0, 0, 1, 0xbd, static_cast<std::uint8_t>((unit + 8) >> 8),
                                         static_cast<std::uint8_t>(unit + 8)}))
        << c.size;
    EXPECT_EQ(bytes(out, pes + 6, 3), (Bytes{0x80, 0x80, 0x05})) << "no data alignment, PTS only";
    EXPECT_EQ(bytes(out, pes + 14, 2), (Bytes{0x7f, 0xe0})) << c.size;
    EXPECT_EQ(bytes(out, pes + 16, c.au_size.size()), c.au_size) << c.size;
    if (out[3] & 0x20) {
      EXPECT_EQ(out[5], 0x00) << "stuffing only: no PCR, no random access, " << c.size;
    }
  }
}

TEST(Audio, NothingIsWrittenWithoutAnAudioTrackOrPayload) {
  struct Case {
    bool track;
    std::size_t size;
  };
  for (const Case c : {Case{false, 100}, Case{true, 0}, Case{true, kMaxAudioUnit}}) {
    TsMux mux(c.track, kStreamTypeH264);
    Buffer out;
    mux.audio(out, 90000, Bytes(c.size, 1));
    EXPECT_TRUE(out.empty()) << c.track << " " << c.size;
    EXPECT_EQ(mux.cc_audio(), 0) << c.track << " " << c.size;
  }
}

// ---- Real clips read back ---------------------------------------------------

struct Muxed {
  quillory_testing::TempDir dir;
  std::filesystem::path file;
};

// Whether an access unit carries an SPS (H.264) or VPS (HEVC): the clips' key frames.
bool has_parameter_sets(const Bytes& unit, std::uint8_t stream_type) {
  const auto nals = quillory_capture::rtp::split_nals(unit);
  for (std::size_t i = 0; i < nals.size(); ++i) {
    const std::uint8_t h = nals[i][0];
    if (stream_type == kStreamTypeH264 ? (h & 0x1F) == 7 : ((h >> 1) & 0x3F) == 32) return true;
  }
  return false;
}

// Video at 30 frames a second interleaved by time with 20 ms Opus packets, as
// a recording's segment writes them (the first frame at stream time 90000).
void write_stream(const std::filesystem::path& file, std::uint8_t stream_type, const std::vector<Bytes>& units,
                  const std::vector<Bytes>& opus) {
  TsMux mux(!opus.empty(), stream_type);
  Buffer out;
  mux.tables(out);
  std::size_t a = 0;
  for (std::size_t v = 0; v < units.size(); ++v) {
    const std::uint64_t vt = 90000 + v * 3000;
    while (a < opus.size() && 90000 + a * 1800 <= vt) {
      mux.audio(out, 90000 + a * 1800, opus[a]);
      ++a;
    }
    mux.video(out, vt, has_parameter_sets(units[v], stream_type), units[v]);
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

class ReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLORY_REQUIRE(::access("/usr/bin/ffprobe", X_OK) == 0 && ::access("/usr/bin/ffmpeg", X_OK) == 0,
                     "no ffmpeg and ffprobe");
  }
  void check(std::uint8_t stream_type, const char* codec, const std::vector<Bytes>& units, bool audio) {
    ASSERT_EQ(units.size(), 30u);
    const auto opus = audio ? quillory_testing::opus_packets(50) : std::vector<Bytes>{};
    const auto file = dir_.path() / "out.ts";
    write_stream(file, stream_type, units, opus);
    std::ifstream in(file, std::ios::binary);
    const Bytes written((std::istreambuf_iterator<char>(in)), {});
    quillory_testing::TsShape shape;
    EXPECT_EQ(quillory_testing::check_transport_stream(written, &shape), "");
    EXPECT_EQ(shape.unit_starts[kVideoPid], units.size());
    std::vector<quillory_testing::ProbedStream> want{{kVideoPid, codec, 1}};
    if (audio) want.push_back({kAudioPid, "opus", 1});
    EXPECT_EQ(quillory_testing::probe_streams(file), want);
    EXPECT_EQ(quillory_testing::count_video_frames(file), 30);
    EXPECT_EQ(quillory_testing::demux_complaints(file), "");
  }
  quillory_testing::TempDir dir_;
};

TEST_F(ReadBack, H264WithOpus) {
  check(kStreamTypeH264, "h264",
        quillory_testing::h264_access_units(dir_.path() / "clip.h264", "testsrc2=size=320x240:rate=30", 30), true);
}

TEST_F(ReadBack, H264Alone) {
  check(kStreamTypeH264, "h264",
        quillory_testing::h264_access_units(dir_.path() / "clip.h264", "testsrc2=size=320x240:rate=30", 30), false);
}

TEST_F(ReadBack, HevcWithOpus) {
  check(kStreamTypeHevc, "hevc",
        quillory_testing::hevc_access_units(dir_.path() / "clip.hevc", "testsrc2=size=320x240:rate=30", 30), true);
}

}  // namespace
}  // namespace quillory::recording::ts
