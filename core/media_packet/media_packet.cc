#include "core/media_packet/media_packet.h"

#include <cstring>

namespace quillory_core::media_packet {

std::span<const std::uint8_t> PacketBytes::data() const {
  struct Visit {
    std::span<const std::uint8_t> operator()(const Bytes& b) const { return b; }
    std::span<const std::uint8_t> operator()(const std::shared_ptr<const Bytes>& b) const {
      return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
    }
    std::span<const std::uint8_t> operator()(const Slice& s) const { return {s.bytes.get(), s.size}; }
  };
  const auto all = std::visit(Visit{}, form_);
  return offset_ >= all.size() ? all.subspan(all.size()) : all.subspan(offset_);
}

PacketBytes PacketBytes::share() {
  if (auto* owned = std::get_if<Bytes>(&form_)) {
    auto shared = std::make_shared<const Bytes>(std::move(*owned));
    form_ = shared;
    PacketBytes copy(std::move(shared));
    copy.offset_ = offset_;
    return copy;
  }
  PacketBytes copy;
  copy.form_ = form_;
  copy.offset_ = offset_;
  return copy;
}

PacketBytes PacketRef::keep() {
  if (!copy_) {
    auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(borrowed_.size());
    if (!borrowed_.empty()) std::memcpy(bytes.get(), borrowed_.data(), borrowed_.size());
    copy_ = std::move(bytes);
  }
  return PacketBytes(copy_, borrowed_.size());
}

}  // namespace quillory_core::media_packet
