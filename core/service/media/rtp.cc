#include "core/service/media/rtp.h"

#include "proto/wire.h"

namespace quillory_core::service::media::rtp {
namespace {

namespace wire = quillory_proto::wire;

// The first byte: two bits of version, then the padding and extension bits
// and the CSRC count; the second: the marker bit, then the payload type.
constexpr std::uint8_t kVersionMask = 0xC0, kVersion2 = 0x80, kPaddingBit = 0x20, kExtensionBit = 0x10,
                       kCsrcCountMask = 0x0F, kMarkerBit = 0x80, kPayloadTypeMask = 0x7F;
// A CSRC is one word; an extension starts with a profile (u16) and its
// length in words (u16).
constexpr std::size_t kWord = 4, kExtensionHeader = 4;

}  // namespace

std::optional<Fields> read_fixed(Bytes p) {
  if (p.size() < kHeaderSize || (p[0] & kVersionMask) != kVersion2) return std::nullopt;
  return Fields{.payload_type = static_cast<std::uint8_t>(p[1] & kPayloadTypeMask),
                .marker = (p[1] & kMarkerBit) != 0,
                .sequence = wire::get_be16(&p[2]),
                .timestamp = wire::get_be32(&p[4]),
                .ssrc = wire::get_be32(&p[8])};
}

std::optional<Header> read_header(Bytes p) {
  auto fields = read_fixed(p);
  if (!fields) return std::nullopt;
  Header h{.fields = *fields};
  std::size_t begin = kHeaderSize + kWord * (p[0] & kCsrcCountMask);
  if (p[0] & kExtensionBit) {
    if (p.size() < begin + kExtensionHeader) return std::nullopt;
    begin += kExtensionHeader + kWord * std::size_t{wire::get_be16(&p[begin + 2])};
  }
  std::size_t end = p.size();
  if (p[0] & kPaddingBit) {
    h.padded = true;
    h.padding = p.back();
    if (h.padding > end) return std::nullopt;
    end -= h.padding;
  }
  if (begin > end) return std::nullopt;
  h.payload_begin = begin;
  h.payload_end = end;
  return h;
}

bool accepted(Bytes packet, std::uint8_t payload_type) {
  const auto h = read_header(packet);
  return h && h->fields.payload_type == payload_type && (!h->padded || h->padding != 0) &&
         h->payload_begin < h->payload_end;
}

std::optional<std::uint16_t> sequence(Bytes p) {
  if (p.size() < 4) return std::nullopt;
  return wire::get_be16(&p[2]);
}

std::optional<std::uint32_t> timestamp(Bytes p) {
  if (p.size() < 8) return std::nullopt;
  return wire::get_be32(&p[4]);
}

void write_header(std::span<std::uint8_t> out, const Fields& f) {
  out[0] = kVersion2;
  out[1] = static_cast<std::uint8_t>((f.marker ? kMarkerBit : 0) | f.payload_type);
  wire::put_be16(&out[2], f.sequence);
  wire::put_be32(&out[4], f.timestamp);
  wire::put_be32(&out[8], f.ssrc);
}

void rewrite(std::span<std::uint8_t> packet, std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc) {
  wire::put_be16(&packet[2], sequence);
  wire::put_be32(&packet[4], timestamp);
  wire::put_be32(&packet[8], ssrc);
}

}  // namespace quillory_core::service::media::rtp
