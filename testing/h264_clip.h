#pragma once

// A short H.264 clip from ffmpeg's test sources, cut into access units (each
// NAL unit behind a 4-byte start code, a unit opened by its access unit
// delimiter), for tests that packetize and send it themselves.
//
//   auto units = quillory_testing::h264_access_units(dir / "clip.h264", "testsrc2=size=320x240:rate=30", 30);
//   auto fast = quillory_testing::h264_access_units(file, source, 20, "-preset ultrafast -tune zerolatency");
//   for (auto& [payload, marker] : quillory_testing::h264_payloads(units[0]))
//     send(quillory_testing::rtp_datagram(96, seq++, ts, ssrc, marker, payload));
//   for (auto& au : quillory_testing::h264_clip_rtp(dir / "clip.h264", 30, 100, 0x1234)) …   // all of that at once
//
// Empty when ffmpeg failed. Thread: any.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/rtp.h"
#include "testing/annexb_clip.h"

namespace quillory_testing {

inline std::vector<std::vector<std::uint8_t>> h264_access_units(const std::filesystem::path& file,
                                                               const std::string& source, int frames,
                                                               const std::string& x264_args = "") {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i " + source + " -frames:v " +
                          std::to_string(frames) + " -c:v libx264 " + x264_args +
                          " -bf 0 -g 10 -x264-params aud=1 -f h264 '" + file.string() + "' </dev/null";
  return annexb_access_units(cmd, file, [](std::uint8_t b) { return (b & 0x1F) == 9; });
}

// An RTP datagram: the 12-byte header (version 2, no CSRC) and `payload`.
inline std::vector<std::uint8_t> rtp_datagram(std::uint8_t pt, std::uint16_t seq, std::uint32_t ts,
                                              std::uint32_t ssrc, bool marker, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt)};
  for (int s = 8; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(seq >> s));
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(ts >> s));
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(ssrc >> s));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The RTP payloads of one H.264 access unit as capture/rtp.h packetizes it,
// each with its marker bit.
inline std::vector<std::pair<std::vector<std::uint8_t>, bool>> h264_payloads(const std::vector<std::uint8_t>& au) {
  std::vector<std::pair<std::vector<std::uint8_t>, bool>> out;
  const auto units = quillory_capture::rtp::split_nals(au);
  quillory_capture::rtp::packetization::PacketCursor cursor(units);
  quillory_capture::rtp::packetization::Piece piece;
  while (cursor.next(piece)) {
    std::vector<std::uint8_t> payload(piece.header.begin(),
                                      piece.header.begin() + static_cast<std::ptrdiff_t>(piece.header_size));
    payload.insert(payload.end(), piece.payload.begin(), piece.payload.end());
    out.emplace_back(std::move(payload), piece.marker);
  }
  return out;
}

// The RTP datagrams of a 320x240 clip of `frames` frames at 30 fps from
// ffmpeg's test pattern (a key frame every 10), written through `file`: one
// list per access unit, payload type 96, SSRC `ssrc`, sequence numbers from
// `seq`, 90 kHz timestamps from 90000. Empty when ffmpeg failed.
inline std::vector<std::vector<std::vector<std::uint8_t>>> h264_clip_rtp(const std::filesystem::path& file,
                                                                        int frames, std::uint16_t seq,
                                                                        std::uint32_t ssrc) {
  std::vector<std::vector<std::vector<std::uint8_t>>> out;
  std::uint32_t ts = 90'000;
  for (const auto& au : h264_access_units(file, "testsrc2=size=320x240:rate=30", frames)) {
    auto& datagrams = out.emplace_back();
    for (auto& [payload, marker] : h264_payloads(au)) datagrams.push_back(rtp_datagram(96, seq++, ts, ssrc, marker, payload));
    ts += 3000;
  }
  return out;
}

}  // namespace quillory_testing
