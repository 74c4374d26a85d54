#include "core/service/dec.h"

#include <string_view>

namespace quillory_core::service {
namespace {

// Binary frame layout: a kind byte, two u32 big-endian values, the payload.
constexpr std::size_t kFrameHeaderSize = 9;
constexpr std::uint8_t kFileChunkKind = 6;
constexpr std::uint8_t kTermDataKind = 12;
constexpr std::uint8_t kFwdDataKind = 13;

std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) |
         std::uint32_t{p[at + 3]};
}

template <class D>
Message binary(std::span<const std::uint8_t> p) {
  D d;
  d.id = be32(p, 1);
  if constexpr (requires { d.index; }) {
    d.index = be32(p, 5);
  } else {
    d.seq = be32(p, 5);
  }
  d.data.assign(p.begin() + kFrameHeaderSize, p.end());
  return msg::Data{wire::DataMsg{std::move(d)}};
}

}  // namespace

std::optional<Message> dec(std::span<const std::uint8_t> payload, json::Error* error) {
  if (payload.size() >= kFrameHeaderSize) {
    switch (payload[0]) {
      case kFileChunkKind: return binary<wire::data::FileChunk>(payload);
      case kTermDataKind: return binary<wire::data::TermData>(payload);
      case kFwdDataKind: return binary<wire::data::FwdData>(payload);
      default: break;
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return read_message(text, error);
}

}  // namespace quillory_core::service
