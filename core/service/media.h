#pragma once

// Builders of the binary frames of a session: the three bulk service frames
// (file chunk, terminal data, port-forward data; a 9-byte header, no length
// field) and the media frames that carry the host's RTP packets.
//
//   auto f = media::term_frame(stream_id, seq, bytes);   // 12, id, seq, bytes
//   auto v = media::frame_for_send(media::kVideoKind, rtp);
//
// Pure functions; any thread. The receiving side is service::dec (dec.h).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillory_core::service::media {

using Bytes = std::vector<std::uint8_t>;

// First bytes of the frame classes.
inline constexpr std::uint8_t kVideoKind = 1;
inline constexpr std::uint8_t kAudioKind = 2;
inline constexpr std::uint8_t kXorParityKind = 3;
inline constexpr std::uint8_t kRsParityKind = 4;
inline constexpr std::uint8_t kFileChunkKind = 6;
inline constexpr std::uint8_t kTermDataKind = 12;
inline constexpr std::uint8_t kFwdDataKind = 13;

// Kind byte, u32 big-endian id, u32 big-endian index or seq.
inline constexpr std::size_t kServiceFrameHeader = 9;
// Room left behind a media frame so the session can append its 16-byte
// authentication tag in place when it seals the frame.
inline constexpr std::size_t kSealSpare = 16;

// 6, id, index, then `data`: exactly 9 + data.size() bytes.
Bytes file_chunk_frame(std::uint32_t id, std::uint32_t index, std::span<const std::uint8_t> data);
// 12, id, seq, then `data`.
Bytes term_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data);
// 13, id, seq, then `data`.
Bytes fwd_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data);

// `kind` then the packet unchanged (1 + packet.size() bytes), with capacity
// for the session's tag behind it.
Bytes frame_for_send(std::uint8_t kind, std::span<const std::uint8_t> packet);

}  // namespace quillory_core::service::media
