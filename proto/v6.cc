#include "proto/v6.h"

#include <algorithm>
#include <stdexcept>

namespace quillory_proto::v6 {
namespace {

std::optional<Tail> tail_at(std::span<const uint8_t> buf, std::size_t offset) {
  const std::size_t len = buf.size();
  if (len < offset + kHeaderSize || len > offset + kHeaderSize + kMaxMessage) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), buf.begin() + static_cast<std::ptrdiff_t>(offset))) {
    return std::nullopt;
  }
  const uint8_t version = buf[offset + 3];
  if (version < kVersion) return std::nullopt;
  return Tail{version, buf[offset + 4], buf.subspan(offset + kHeaderSize)};
}

}  // namespace

void push_tail(std::vector<uint8_t>& buf, uint8_t kind, std::span<const uint8_t> message) {
  if (message.size() > kMaxMessage) throw std::length_error("v6 tail message longer than 128 bytes");
  buf.insert(buf.end(), kMagic.begin(), kMagic.end());
  buf.push_back(kVersion);
  buf.push_back(kind);
  buf.insert(buf.end(), message.begin(), message.end());
}

std::optional<Tail> direct_tail(std::span<const uint8_t> datagram) { return tail_at(datagram, kDirectOffset); }

std::optional<Tail> relay_tail(std::span<const uint8_t> blob) { return tail_at(blob, kRelayOffset); }

}  // namespace quillory_proto::v6
