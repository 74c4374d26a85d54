#include "core/service/media.h"

namespace quillory_core::service::media {
namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes service_frame(std::uint8_t kind, std::uint32_t id, std::uint32_t second, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(kServiceFrameHeader + data.size());
  out.push_back(kind);
  put_be32(out, id);
  put_be32(out, second);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace

Bytes file_chunk_frame(std::uint32_t id, std::uint32_t index, std::span<const std::uint8_t> data) {
  return service_frame(kFileChunkKind, id, index, data);
}

Bytes term_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data) {
  return service_frame(kTermDataKind, id, seq, data);
}

Bytes fwd_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data) {
  return service_frame(kFwdDataKind, id, seq, data);
}

Bytes frame_for_send(std::uint8_t kind, std::span<const std::uint8_t> packet) {
  Bytes out;
  out.reserve(1 + packet.size() + kSealSpare);
  out.push_back(kind);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace quillory_core::service::media
