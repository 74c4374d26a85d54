#pragma once

// The RTP header (version 2): the one reader of its fields and the one writer
// of the fixed header, for every RTP stream the app and the service forward,
// send, rewrite or hand to a browser. (The renderer links the base library
// alone and keeps a reader of its own.)
//
//   auto h = rtp::read_header(datagram);              // nothing: not an RTP packet
//   if (h) use(datagram.subspan(h->payload_begin, h->payload_end - h->payload_begin));
//   if (!rtp::accepted(datagram, 96)) return;         // the host forwarders' rule
//   rtp::write_header(buffer, {.payload_type = 96, .marker = last, .sequence = seq, .timestamp = ts, .ssrc = ssrc});
//
// Every reader refuses what does not fit instead of reading past the end; the
// writers need the bytes they write. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillory_core::service::media::rtp {

using Bytes = std::span<const std::uint8_t>;

// The fixed header, without CSRCs.
inline constexpr std::size_t kHeaderSize = 12;

// The fields of the fixed header.
struct Fields {
  std::uint8_t payload_type = 0;  // the marker bit aside
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  bool operator==(const Fields&) const = default;
};

// The fixed header of `packet`: nothing when it is shorter than kHeaderSize
// or not version 2. What follows the fixed header is not looked at.
std::optional<Fields> read_fixed(Bytes packet);

// A packet's fixed header and where its payload lies.
struct Header {
  Fields fields;
  std::size_t payload_begin = 0;  // after the CSRCs and the extension
  std::size_t payload_end = 0;    // before the padding
  bool padded = false;            // the padding bit
  std::uint8_t padding = 0;       // the padding count (the last byte) when padded, else 0
};

// The header of `packet`: nothing when read_fixed() gives nothing or the CSRC
// list, the extension or the padding does not fit in the packet. The payload
// may be empty; a padding count of 0 removes no byte.
std::optional<Header> read_header(Bytes packet);

// The rule of the host's media forwarders: read_header() gives a header whose
// payload type is `payload_type` (the marker bit aside), whose padding count
// is at least 1 when the padding bit is set, and which leaves at least one
// payload byte. False for everything else.
bool accepted(Bytes packet, std::uint8_t payload_type);

// The sequence number (bytes 2 and 3) of a packet that may be cut short or not
// be RTP at all: nothing below 4 bytes; nothing else is checked.
std::optional<std::uint16_t> sequence(Bytes packet);
// The timestamp (bytes 4 to 7) in the same way: nothing below 8 bytes.
std::optional<std::uint32_t> timestamp(Bytes packet);

// Writes the fixed header of `fields` (version 2, no padding, no extension, no
// CSRC; the marker bit joined to the payload type as given) into the first
// kHeaderSize bytes of `out`, which must hold them.
void write_header(std::span<std::uint8_t> out, const Fields& fields);
// Overwrites the sequence number, the timestamp and the SSRC of a packet of at
// least kHeaderSize bytes; its first two bytes (flags, marker, payload type)
// stay as they are.
void rewrite(std::span<std::uint8_t> packet, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc);

}  // namespace quillory_core::service::media::rtp
