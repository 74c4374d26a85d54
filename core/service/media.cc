#include "core/service/media.h"

#include "proto/wire.h"

namespace quillory_core::service::media {

namespace proto_wire = quillory_proto::wire;

Frame service_frame(std::uint8_t kind, std::uint32_t id, std::uint32_t second, std::span<const std::uint8_t> data) {
  Frame out;
  out.reserve(kServiceFrameHeader + data.size());
  out.push_back(kind);
  proto_wire::append_be32(out, id);
  proto_wire::append_be32(out, second);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Frame file_chunk_frame(std::uint32_t id, std::uint32_t index, std::span<const std::uint8_t> data) {
  return service_frame(kFileChunkKind, id, index, data);
}

Frame term_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data) {
  return service_frame(kTermDataKind, id, seq, data);
}

Frame fwd_frame(std::uint32_t id, std::uint32_t seq, std::span<const std::uint8_t> data) {
  return service_frame(kFwdDataKind, id, seq, data);
}

std::optional<ServiceHeader> service_header(std::span<const std::uint8_t> payload) {
  if (payload.size() < kServiceFrameHeader) return std::nullopt;
  const std::uint8_t kind = payload[0];
  if (kind != kFileChunkKind && kind != kTermDataKind && kind != kFwdDataKind) return std::nullopt;
  return ServiceHeader{kind, proto_wire::get_be32(&payload[1]), proto_wire::get_be32(&payload[5])};
}

Frame frame_for_send(std::uint8_t kind, std::span<const std::uint8_t> packet) {
  Frame out;
  out.reserve(1 + packet.size() + kSealSpare);
  out.push_back(kind);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

}  // namespace quillory_core::service::media
