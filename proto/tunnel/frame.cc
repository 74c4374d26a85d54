#include "proto/tunnel/frame.h"

#include "base/text/text.h"
#include "proto/wire.h"

namespace quillory_proto::tunnel {

std::string id_text(const TargetId& id) {
  const std::string hex = quillory_base::text::hex_encode(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::vector<uint8_t> header(FrameType type, uint32_t stream, std::size_t payload_len) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + payload_len);
  out.resize(kHeaderSize);
  out[0] = static_cast<uint8_t>(type);
  wire::put_be32(out.data() + 1, stream);
  return out;
}

std::vector<uint8_t> Frame::encode() const {
  return std::visit(
      [](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, frame::Open>) {
          auto out = header(FrameType::Open, f.stream, kTargetIdSize);
          out.insert(out.end(), f.target.begin(), f.target.end());
          return out;
        } else if constexpr (std::is_same_v<F, frame::Accept>) {
          return header(FrameType::Accept, f.stream, 0);
        } else if constexpr (std::is_same_v<F, frame::Data>) {
          auto out = header(FrameType::Data, f.stream, f.payload.size());
          out.insert(out.end(), f.payload.begin(), f.payload.end());
          return out;
        } else if constexpr (std::is_same_v<F, frame::Credit>) {
          auto out = header(FrameType::Credit, f.stream, 4);
          out.resize(kHeaderSize + 4);
          wire::put_be32(out.data() + kHeaderSize, f.amount);
          return out;
        } else if constexpr (std::is_same_v<F, frame::Close>) {
          return header(FrameType::Close, f.stream, 0);
        } else {
          auto out = header(FrameType::Reset, f.stream, 1);
          out.push_back(f.code);
          return out;
        }
      },
      v);
}

std::optional<Frame> Frame::decode(std::span<const uint8_t> m) {
  if (m.size() < kHeaderSize || m.size() > kMaxFrameSize) return std::nullopt;
  const uint32_t id = wire::get_be32(m.data() + 1);
  const auto payload = m.subspan(kHeaderSize);
  const std::size_t n = payload.size();
  switch (m[0]) {
    case static_cast<uint8_t>(FrameType::Open): {
      if (n != kTargetIdSize) return std::nullopt;
      frame::Open f{id, {}};
      std::copy(payload.begin(), payload.end(), f.target.begin());
      return Frame{f};
    }
    case static_cast<uint8_t>(FrameType::Accept):
      if (n != 0) return std::nullopt;
      return Frame{frame::Accept{id}};
    case static_cast<uint8_t>(FrameType::Data):
      if (n == 0) return std::nullopt;
      return Frame{frame::Data{id, payload}};
    case static_cast<uint8_t>(FrameType::Credit):
      if (n != 4) return std::nullopt;
      return Frame{frame::Credit{id, wire::get_be32(payload.data())}};
    case static_cast<uint8_t>(FrameType::Close):
      if (n != 0) return std::nullopt;
      return Frame{frame::Close{id}};
    case static_cast<uint8_t>(FrameType::Reset):
      if (n != 1) return std::nullopt;
      return Frame{frame::Reset{id, payload[0]}};
    default: return std::nullopt;
  }
}

}  // namespace quillory_proto::tunnel
