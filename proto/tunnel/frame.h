#pragma once

// Frames of the tunnel multiplexer: a 5-byte header (type, big-endian stream
// id) and a payload that runs to the end of the message; there is no length
// field, the message boundary of the connection beneath ends the frame.
//
//   auto bytes = Frame{frame::Credit{7, 65536}}.encode();   // 04 00000007 00010000
//   if (auto f = Frame::decode(message)) handle(*f);        // nullopt: malformed, ignore
//
// Thread-safety: plain values and pure functions.

#include <array>
#include <string>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace quillory_proto::tunnel {

enum class FrameType : uint8_t { Open = 1, Accept = 2, Data = 3, Credit = 4, Close = 5, Reset = 6 };

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = 16384;  // largest Data payload
inline constexpr std::size_t kMaxFrameSize = kHeaderSize + kMaxPayload;
inline constexpr std::size_t kTargetIdSize = 16;

using TargetId = std::array<uint8_t, kTargetIdSize>;

// The tunnel id as the account server writes it: the 16 bytes as lower-case
// hex digits in groups of 8, 4, 4, 4 and 12 joined by "-" (the UUID form).
std::string id_text(const TargetId& id);

// Reset codes.
namespace reset_code {
inline constexpr uint8_t kLocalClose = 0;    // Mux::close tore the stream down; never sent
inline constexpr uint8_t kNoTarget = 1;      // owner: no local target for the id
inline constexpr uint8_t kTargetFailed = 2;  // owner: local target refused or TLS failed
inline constexpr uint8_t kFlowControl = 3;   // peer overran its window, sent after Close, or over-credited
inline constexpr uint8_t kRefused = 4;       // open refused: stream limit or id in use
inline constexpr uint8_t kAbandoned = 5;     // dropped uncleanly, reader gone, or shutdown took too long
}  // namespace reset_code

namespace frame {
struct Open {
  uint32_t stream = 0;
  TargetId target{};
};
struct Accept {
  uint32_t stream = 0;
};
struct Data {
  uint32_t stream = 0;
  std::span<const uint8_t> payload;  // 1 to kMaxPayload bytes; views the message
};
struct Credit {
  uint32_t stream = 0;
  uint32_t amount = 0;
};
struct Close {
  uint32_t stream = 0;
};
struct Reset {
  uint32_t stream = 0;
  uint8_t code = 0;
};
}  // namespace frame

// Starts a frame buffer: the header written, capacity for the payload reserved.
std::vector<uint8_t> header(FrameType type, uint32_t stream, std::size_t payload_len);

struct Frame {
  std::variant<frame::Open, frame::Accept, frame::Data, frame::Credit, frame::Close, frame::Reset> v;

  // The frame's bytes.
  std::vector<uint8_t> encode() const;

  // The frame in `message`, or nullopt for every malformed one: shorter than
  // 5 or longer than kMaxFrameSize bytes, unknown type, a payload length wrong
  // for the type, an empty Data. Data payloads view `message`.
  static std::optional<Frame> decode(std::span<const uint8_t> message);
};

}  // namespace quillory_proto::tunnel
