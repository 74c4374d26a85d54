#include "capture/rtp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto/secret.h"
#include "core/service/media/rtp.h"

namespace quillory_capture::rtp {

namespace {

constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
constexpr std::size_t kFuHeader = 2;
constexpr std::size_t kMaxFragment = kMaxPayload - kFuHeader;  // 1186

void push(NalUnits& units, Bytes unit) {
  while (!unit.empty() && unit.back() == 0) unit = unit.first(unit.size() - 1);
  if (unit.empty()) return;
  if (units.inline_count < NalUnits::kInline)
    units.first[units.inline_count++] = unit;
  else
    units.overflow.push_back(unit);
}

// Index of the next start code at or after `from`, or the size when none.
std::size_t find_start(Bytes s, std::size_t from) {
  for (std::size_t i = from; i + 3 <= s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  return s.size();
}

template <class T>
T random_value() {
  T v{};
  quillory_core::crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

namespace rtp_header = quillory_core::service::media::rtp;

}  // namespace

NalUnits split_nals(Bytes stream) {
  NalUnits units;
  std::size_t at = find_start(stream, 0);
  while (at < stream.size()) {
    const std::size_t begin = at + 3;
    const std::size_t next = find_start(stream, begin);
    push(units, stream.subspan(begin, next - begin));
    at = next;
  }
  return units;
}

namespace packetization {

bool PacketCursor::last_unit_after(std::size_t i) const {
  for (std::size_t j = i + 1; j < units_.size(); ++j)
    if (!units_[j].empty()) return false;
  return true;
}

bool PacketCursor::next(Piece& out) {
  while (unit_ < units_.size() && units_[unit_].empty()) ++unit_;
  if (unit_ >= units_.size()) return false;
  const Bytes unit = units_[unit_];
  const bool last_unit = last_unit_after(unit_);
  if (unit.size() <= kMaxPayload) {
    out.header_size = 0;
    out.payload = unit;
    out.marker = last_unit;
    ++unit_;
    return true;
  }
  const std::uint8_t nal = unit[0];
  const Bytes rest = unit.subspan(1);
  const std::size_t take = std::min(kMaxFragment, rest.size() - offset_);
  const bool first = offset_ == 0;
  const bool end = offset_ + take == rest.size();
  out.header = {static_cast<std::uint8_t>((nal & 0xE0) | kFuA),
                static_cast<std::uint8_t>((nal & 0x1F) | (first ? kFuStart : 0) | (end ? kFuEnd : 0))};
  out.header_size = kFuHeader;
  out.payload = rest.subspan(offset_, take);
  out.marker = end && last_unit;
  offset_ += take;
  if (end) {
    offset_ = 0;
    ++unit_;
  }
  return true;
}

}  // namespace packetization

std::expected<RtpSender, std::error_code> RtpSender::create(const sockaddr_storage& dest) {
  return create_with_codec(dest, kCodecH264);
}

std::expected<RtpSender, std::error_code> RtpSender::create_with_codec(const sockaddr_storage& dest,
                                                                       std::uint8_t codec) {
  auto last = [] { return std::error_code(errno, std::system_category()); };
  const bool v6 = dest.ss_family == AF_INET6;
  RtpSender s;
  s.socket_ = quillory_base::proc::Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.socket_) return std::unexpected(last());
  sockaddr_storage any{};
  socklen_t any_len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&any);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    any_len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&any);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    any_len = sizeof(sockaddr_in);
  }
  if (::bind(s.socket_.get(), reinterpret_cast<const sockaddr*>(&any), any_len) != 0) return std::unexpected(last());
  const socklen_t dest_len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::connect(s.socket_.get(), reinterpret_cast<const sockaddr*>(&dest), dest_len) != 0)
    return std::unexpected(last());
  (void)::setsockopt(s.socket_.get(), SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  do s.ssrc_ = random_value<std::uint32_t>();
  while (s.ssrc_ == 0);
  s.sequence_ = random_value<std::uint16_t>();
  s.codec_ = codec;
  s.buffer_.reserve(kMaxPacket);
  return s;
}

std::expected<std::size_t, std::error_code> RtpSender::send_access_unit(Bytes access_unit, std::uint32_t timestamp) {
  const NalUnits units = split_nals(access_unit);
  packetization::PacketCursor cursor(units);
  packetization::Piece piece;
  std::size_t sent = 0;
  while (cursor.next(piece)) {
    buffer_.resize(kHeaderSize + piece.header_size + piece.payload.size());
    std::uint8_t* p = buffer_.data();
    rtp_header::write_header(buffer_, {.payload_type = kPayloadType,
                                       .marker = piece.marker,
                                       .sequence = sequence_,
                                       .timestamp = timestamp,
                                       .ssrc = ssrc_});
    std::memcpy(p + kHeaderSize, piece.header.data(), piece.header_size);
    std::memcpy(p + kHeaderSize + piece.header_size, piece.payload.data(), piece.payload.size());
    if (::send(socket_.get(), buffer_.data(), buffer_.size(), MSG_NOSIGNAL) < 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    ++sequence_;
    ++sent;
  }
  return sent;
}

}  // namespace quillory_capture::rtp
