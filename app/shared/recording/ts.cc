#include "app/shared/recording/ts.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "proto/wire.h"

namespace quillory::recording::ts {
namespace {

namespace wire = quillory_proto::wire;

constexpr std::uint64_t kTimeMask = (std::uint64_t{1} << 33) - 1;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kPayloadRoom = kPacketSize - kHeaderSize;  // 184
// PSI: transport_stream_id, program_number, version 0 with current_next_indicator.
constexpr std::uint8_t kVersionCurrent = 0xC1;
// PES stream ids: video, and Opus as private_stream_1.
constexpr std::uint8_t kVideoStreamId = 0xE0;
constexpr std::uint8_t kAudioStreamId = 0xBD;
// Access unit delimiters: H.264 type 9 with primary_pic_type 7; HEVC type 35,
// layer 0, temporal id 1, pic_type 2.
constexpr std::uint8_t kH264Aud[] = {0, 0, 0, 1, 0x09, 0xF0};
constexpr std::uint8_t kHevcAud[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};
// Opus in a transport stream: the control header (prefix 0x3FF, no trims, no
// extension) before each packet's au_size.
constexpr std::uint8_t kOpusControl[] = {0x7F, 0xE0};

constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x8000'0000u) ? (c << 1) ^ 0x04C1'1DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = crc_table();

// One PES given as a few pieces (header, delimiter, payload), written front
// to back without gathering them first.
class Pieces {
 public:
  Pieces(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    for (auto p : pieces) {
      if (count_ < pieces_.size() && !p.empty()) pieces_[count_++] = p;
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += pieces_[i].size();
    return n;
  }
  // Copies the next `n` bytes to `to`.
  void copy_to(std::uint8_t* to, std::size_t n) {
    while (n > 0 && at_ < count_) {
      const auto piece = pieces_[at_].subspan(offset_);
      const std::size_t take = std::min(n, piece.size());
      std::memcpy(to, piece.data(), take);
      to += take;
      n -= take;
      offset_ += take;
      if (offset_ == pieces_[at_].size()) ++at_, offset_ = 0;
    }
  }

 private:
  std::array<std::span<const std::uint8_t>, 4> pieces_{};
  std::size_t count_ = 0;
  std::size_t at_ = 0, offset_ = 0;
};

// The first packet's adaptation field content: flags, then the PCR (base,
// extension 0); empty without either.
std::size_t first_adaptation(std::uint8_t* a, bool pcr, std::uint64_t pcr_value, bool random_access) {
  if (!pcr && !random_access) return 0;
  a[0] = static_cast<std::uint8_t>((pcr ? 0x10 : 0) | (random_access ? 0x40 : 0));
  if (!pcr) return 1;
  const std::uint64_t base = pcr_value & kTimeMask;
  a[1] = static_cast<std::uint8_t>(base >> 25);
  a[2] = static_cast<std::uint8_t>(base >> 17);
  a[3] = static_cast<std::uint8_t>(base >> 9);
  a[4] = static_cast<std::uint8_t>(base >> 1);
  a[5] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E);
  a[6] = 0x00;
  return 7;
}

void packetize_pieces(Buffer& out, std::uint16_t pid, std::uint8_t& counter, Pieces pes, bool pcr,
                      std::uint64_t pcr_value, bool random_access) {
  std::size_t remaining = pes.size();
  if (remaining == 0) return;
  // Every packet is made in place: the buffer grows once.
  const std::size_t first_room = kPayloadRoom - (pcr ? 8 : random_access ? 2 : 0);
  const std::size_t packets =
      remaining <= first_room ? 1 : 1 + (remaining - first_room + kPayloadRoom - 1) / kPayloadRoom;
  std::size_t at = out.size();
  out.resize(at + packets * kPacketSize);
  for (bool first = true; remaining > 0; first = false, at += kPacketSize) {
    std::uint8_t* p = out.data() + at;
    // The adaptation field content goes behind its length byte at p[4].
    std::uint8_t* content = p + kHeaderSize + 1;
    std::size_t content_size = first ? first_adaptation(content, pcr, pcr_value, random_access) : 0;
    bool with_adaptation = content_size > 0;
    const std::size_t room = with_adaptation ? kPayloadRoom - 1 - content_size : kPayloadRoom;
    // The last piece: stuffing fills the packet up.
    if (remaining < room) {
      if (content_size == 0 && kPayloadRoom - remaining >= 2) content[content_size++] = 0x00;
      const std::size_t stuffing = kPacketSize - (kHeaderSize + 1 + content_size + remaining);
      std::memset(content + content_size, 0xFF, stuffing);
      content_size += stuffing;
      with_adaptation = true;
    }
    p[0] = kSyncByte;
    p[1] = static_cast<std::uint8_t>((first ? 0x40 : 0x00) | (pid >> 8));
    p[2] = static_cast<std::uint8_t>(pid & 0xFF);
    p[3] = static_cast<std::uint8_t>(counter | (with_adaptation ? 0x30 : 0x10));
    counter = static_cast<std::uint8_t>((counter + 1) & 0x0F);
    std::size_t payload_at = kHeaderSize;
    if (with_adaptation) {
      p[4] = static_cast<std::uint8_t>(content_size);
      payload_at += 1 + content_size;
    }
    const std::size_t n = std::min(remaining, room);
    pes.copy_to(p + payload_at, n);
    remaining -= n;
  }
}

// The fixed part of a PES header: start code prefix, stream id, length.
std::array<std::uint8_t, 14> pes_header(std::uint8_t stream_id, std::uint16_t length, std::uint8_t flags,
                                        std::uint64_t stream_time) {
  std::array<std::uint8_t, 14> h{0x00, 0x00, 0x01, stream_id};
  wire::put_be16(&h[4], length);
  h[6] = flags;
  h[7] = 0x80;  // PTS only
  h[8] = 5;     // PES_header_data_length
  const auto pts = pts_bytes(stream_time);
  std::copy(pts.begin(), pts.end(), h.begin() + 9);
  return h;
}

// Whether the access unit opens with an access unit delimiter of its codec.
bool starts_with_aud(std::span<const std::uint8_t> au, bool h264) {
  std::size_t sc = 0;
  if (au.size() >= 4 && au[0] == 0 && au[1] == 0 && au[2] == 0 && au[3] == 1) {
    sc = 4;
  } else if (au.size() >= 3 && au[0] == 0 && au[1] == 0 && au[2] == 1) {
    sc = 3;
  }
  if (sc == 0 || au.size() < sc + 2) return false;
  return h264 ? (au[sc] & 0x1F) == 9 : (au[sc] & 0x7E) == 0x46;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFF'FFFFu;
  for (std::uint8_t b : bytes) c = (c << 8) ^ kCrcTable[((c >> 24) ^ b) & 0xFF];
  return c;
}

std::array<std::uint8_t, 5> pts_bytes(std::uint64_t stream_time) {
  const std::uint64_t v = stream_time & kTimeMask;
  return {static_cast<std::uint8_t>(0x21 | ((v >> 29) & 0x0E)), static_cast<std::uint8_t>((v >> 22) & 0xFF),
          static_cast<std::uint8_t>(((v >> 14) & 0xFF) | 0x01), static_cast<std::uint8_t>((v >> 7) & 0xFF),
          static_cast<std::uint8_t>(((v << 1) & 0xFF) | 0x01)};
}

void section(Buffer& out, std::uint16_t pid, std::uint8_t counter, std::span<const std::uint8_t> bytes) {
  // section_length counts the bytes after it, the CRC included.
  Buffer s(bytes.begin(), bytes.end());
  const std::size_t length = s.size() + 1;
  s[1] = static_cast<std::uint8_t>(0xB0 | ((length >> 8) & 0x0F));
  s[2] = static_cast<std::uint8_t>(length & 0xFF);
  wire::append_be32(s, crc32(s));
  const std::size_t start = out.size();
  out.insert(out.end(), {kSyncByte, static_cast<std::uint8_t>(0x40 | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF),
                         static_cast<std::uint8_t>(0x10 | (counter & 0x0F)), 0x00});
  out.insert(out.end(), s.begin(), s.end());
  out.resize(start + kPacketSize, 0xFF);
}

void packetize(Buffer& out, std::uint16_t pid, std::uint8_t& counter, std::span<const std::uint8_t> pes, bool pcr,
               std::uint64_t pcr_value, bool random_access) {
  packetize_pieces(out, pid, counter, Pieces{pes}, pcr, pcr_value, random_access);
}

void TsMux::tables(Buffer& out) {
  const std::uint8_t pat[] = {0x00, 0xB0, 0x00, 0x00, 0x01, kVersionCurrent, 0x00, 0x00,
                              0x00, 0x01, 0xE0 | (kPmtPid >> 8), kPmtPid & 0xFF};
  section(out, kPatPid, cc_pat_, pat);
  cc_pat_ = (cc_pat_ + 1) & 0x0F;

  Buffer pmt = {0x02, 0xB0, 0x00, 0x00, 0x01, kVersionCurrent, 0x00, 0x00,
                0xE0 | (kVideoPid >> 8), kVideoPid & 0xFF,  // PCR_PID
                0xF0, 0x00,                                 // program_info_length 0
                video_stream_type_, 0xE0 | (kVideoPid >> 8), kVideoPid & 0xFF, 0xF0, 0x00};
  if (audio_) {
    // PES with private data on the audio PID: the "Opus" registration, then
    // the Opus audio descriptor (extension tag 0x80) with channel_config_code 2.
    pmt.insert(pmt.end(), {0x06, 0xE0 | (kAudioPid >> 8), kAudioPid & 0xFF, 0xF0, 0x0A,  //
                           0x05, 0x04, 'O', 'p', 'u', 's',                                   //
                           0x7F, 0x02, 0x80, 0x02});
  }
  section(out, kPmtPid, cc_pmt_, pmt);
  cc_pmt_ = (cc_pmt_ + 1) & 0x0F;
}

void TsMux::video(Buffer& out, std::uint64_t stream_time, bool key, std::span<const std::uint8_t> access_unit) {
  if (key) tables(out);
  const bool h264 = video_stream_type_ == kStreamTypeH264;
  // Unbounded length; marker bits with data_alignment_indicator.
  const auto header = pes_header(kVideoStreamId, 0, 0x84, stream_time);
  std::span<const std::uint8_t> aud;
  if (!starts_with_aud(access_unit, h264)) {
    aud = h264 ? std::span<const std::uint8_t>(kH264Aud) : std::span<const std::uint8_t>(kHevcAud);
  }
  const std::uint64_t pcr = stream_time < kPcrLead ? 0 : stream_time - kPcrLead;
  packetize_pieces(out, kVideoPid, cc_video_, Pieces{header, aud, access_unit}, true, pcr, key);
}

void TsMux::audio(Buffer& out, std::uint64_t stream_time, std::span<const std::uint8_t> opus_packet) {
  if (!audio_ || opus_packet.empty()) return;
  // The access unit: control header, au_size (a 0xFF per full 255 bytes, then
  // the rest), the packet.
  Buffer head(std::begin(kOpusControl), std::end(kOpusControl));
  head.insert(head.end(), opus_packet.size() / 255, 0xFF);
  head.push_back(static_cast<std::uint8_t>(opus_packet.size() % 255));
  const std::size_t unit = head.size() + opus_packet.size();
  if (unit > kMaxAudioUnit) return;
  const auto header = pes_header(kAudioStreamId, static_cast<std::uint16_t>(unit + 8), 0x80, stream_time);
  packetize_pieces(out, kAudioPid, cc_audio_, Pieces{header, head, opus_packet}, false, 0, false);
}

}  // namespace quillory::recording::ts
