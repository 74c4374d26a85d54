#pragma once

// The MPEG transport stream (ISO/IEC 13818-1) of a recording: one TsMux per
// output file turns Annex-B video access units (H.264 or HEVC) and Opus
// packets into 188-byte transport packets appended to the caller's buffer.
//
//   ts::TsMux mux(/*audio=*/true, ts::kStreamTypeH264);
//   ts::Buffer out;
//   mux.tables(out);                                  // once, when the file opens
//   mux.video(out, 90'000, /*key=*/true, access_unit); // PAT and PMT again before a key frame
//   mux.audio(out, 90'960, opus_packet);
//   pipe.write(out);
//
// The layout: a single program (number 1, transport stream 1) with the video
// on PID 0x0100, which also carries the PCR, and Opus on PID 0x0101 when the
// file has an audio track; the PMT on PID 0x1000. Every video PES carries a
// PCR 100 ms ahead of its PTS; time stamps are presentation times only. Times
// are 90 kHz ticks ("stream time"), of which PTS and PCR keep the low 33 bits.
//
// Nothing here fails: every call appends whole packets to memory. One thread
// per TsMux.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillory::recording::ts {

using Buffer = std::vector<std::uint8_t>;

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint8_t kSyncByte = 0x47;
inline constexpr std::uint16_t kPatPid = 0x0000;
inline constexpr std::uint16_t kPmtPid = 0x1000;
inline constexpr std::uint16_t kVideoPid = 0x0100;  // also the PCR PID
inline constexpr std::uint16_t kAudioPid = 0x0101;
inline constexpr std::uint8_t kStreamTypeH264 = 0x1B;
inline constexpr std::uint8_t kStreamTypeHevc = 0x24;
// The PCR runs this far (100 ms) ahead of the video's PTS, so a demuxer has
// the clock before the picture is due.
inline constexpr std::uint64_t kPcrLead = 9000;
// The largest Opus access unit a PES carries: its PES_packet_length (the
// unit and 8 header bytes) must fit 16 bits. Larger ones are dropped.
inline constexpr std::size_t kMaxAudioUnit = 0xFFF7;

// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value 0xFFFFFFFF, not
// reflected, no final XOR (check value 0x0376E6E7 for "123456789").
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// The 5-byte PTS field ('0010', marker bits) of a stream time.
std::array<std::uint8_t, 5> pts_bytes(std::uint64_t stream_time);

// Completes a PSI section (`section`: its bytes from table_id on, without
// the CRC; at most 179): fills in section_length, appends the CRC and writes
// it as one transport packet on `pid` with continuity counter `counter`
// (0-15) behind pointer_field 0, stuffed with 0xFF.
void section(Buffer& out, std::uint16_t pid, std::uint8_t counter, std::span<const std::uint8_t> section);

// Splits one PES into transport packets on `pid`, advancing `counter`
// modulo 16 per packet. The first packet carries the PCR (`pcr_value`, base
// only) when `pcr` is set and the random_access_indicator when
// `random_access` is; the last is filled up with adaptation-field stuffing.
// Nothing for an empty PES.
void packetize(Buffer& out, std::uint16_t pid, std::uint8_t& counter, std::span<const std::uint8_t> pes, bool pcr,
               std::uint64_t pcr_value, bool random_access);

class TsMux {
 public:
  // `audio`: the file has an Opus track; `video_stream_type`: kStreamTypeH264
  // or kStreamTypeHevc. Both are fixed for the file; the counters start at 0.
  TsMux(bool audio, std::uint8_t video_stream_type) : audio_(audio), video_stream_type_(video_stream_type) {}

  // One PAT and one PMT packet.
  void tables(Buffer& out);
  // One access unit as one video PES, behind the tables when `key` is set
  // and behind an access unit delimiter unless it starts with one.
  void video(Buffer& out, std::uint64_t stream_time, bool key, std::span<const std::uint8_t> access_unit);
  // One Opus packet as one audio PES. Nothing (and no counter moves) when the
  // file has no audio track, the packet is empty or too large for a PES.
  void audio(Buffer& out, std::uint64_t stream_time, std::span<const std::uint8_t> opus_packet);

  bool has_audio() const { return audio_; }
  std::uint8_t video_stream_type() const { return video_stream_type_; }
  std::uint8_t cc_pat() const { return cc_pat_; }
  std::uint8_t cc_pmt() const { return cc_pmt_; }
  std::uint8_t cc_video() const { return cc_video_; }
  std::uint8_t cc_audio() const { return cc_audio_; }

 private:
  bool audio_;
  std::uint8_t video_stream_type_;
  std::uint8_t cc_pat_ = 0;
  std::uint8_t cc_pmt_ = 0;
  std::uint8_t cc_video_ = 0;
  std::uint8_t cc_audio_ = 0;
};

}  // namespace quillory::recording::ts
