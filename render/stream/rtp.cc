#include "render/stream/rtp.h"

#include <array>

namespace quillory_render::stream::rtp {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kFragmentStart = 0x80;
constexpr std::uint8_t kFragmentEnd = 0x40;

// H.264 (RFC 6184) payload types by (first byte AND 0x1F).
constexpr std::uint8_t kH264StapA = 24;
constexpr std::uint8_t kH264FuA = 28;
constexpr std::uint8_t kH264Idr = 5;
constexpr std::uint8_t kH264Sps = 7;
// HEVC (RFC 7798) payload types by ((first byte >> 1) AND 0x3F).
constexpr std::uint8_t kHevcAggregation = 48;
constexpr std::uint8_t kHevcFragment = 49;
constexpr std::uint8_t kHevcFirstIrap = 16;
constexpr std::uint8_t kHevcLastIrap = 21;
constexpr std::uint8_t kHevcVps = 32;
constexpr std::uint8_t kHevcPps = 34;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The units of an aggregate from `at` on: a 16-bit size and that many bytes,
// while more than one byte is left.
void split_aggregate(std::span<const std::uint8_t> p, std::size_t at, bool stop_at_empty, PayloadSink& sink) {
  while (p.size() - at > 1) {
    const std::size_t size = be16(&p[at]);
    at += 2;
    if (size > p.size() - at || (stop_at_empty && size == 0)) return;  // a damaged aggregate: the rest is dropped
    sink.nal(p.subspan(at, size), at + size == p.size());
    at += size;
  }
}

bool split_h264(std::span<const std::uint8_t> p, PayloadSink& sink) {
  const std::uint8_t type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    sink.nal(p, true);
  } else if (type == kH264StapA) {
    if (p.size() >= 3) split_aggregate(p, 1, false, sink);
  } else if (type == kH264FuA) {
    if (p.size() < 2) return false;
    const std::uint8_t fu = p[1];
    // The indicator's NRI with the type of the FU header, forbidden bit clear.
    const std::array<std::uint8_t, 1> header{static_cast<std::uint8_t>((p[0] & 0x60) | (fu & 0x1F))};
    sink.fragment(p.subspan(2), fu, header);
  }
  // Types 0 and 25-27, 29-31 (STAP-B, MTAP, FU-B, reserved) are not used in this mode.
  return true;
}

bool split_hevc(std::span<const std::uint8_t> p, PayloadSink& sink) {
  if (p.size() < 2) return false;
  const std::uint8_t type = (p[0] >> 1) & 0x3F;
  if (type < kHevcAggregation) {
    sink.nal(p, true);
  } else if (type == kHevcAggregation) {
    if (p.size() >= 4) split_aggregate(p, 2, true, sink);
  } else if (type == kHevcFragment) {
    if (p.size() < 3) return false;
    const std::uint8_t fu = p[2];
    // The type from the FU header, forbidden bit clear, layer and temporal id kept.
    const std::array<std::uint8_t, 2> header{static_cast<std::uint8_t>((p[0] & 0x01) | ((fu & 0x3F) << 1)), p[1]};
    sink.fragment(p.subspan(3), fu, header);
  }
  // Types 50 and above (PACI and reserved) are not used.
  return true;
}

}  // namespace

bool parse_header(std::span<const std::uint8_t> p, Header& out) {
  if (p.size() < kHeaderSize || (p[0] >> 6) != 2) return false;
  std::size_t at = kHeaderSize + 4u * (p[0] & 0x0F);
  if (p[0] & 0x10) {  // header extension: profile, length in 32-bit words
    if (p.size() < at + 4) return false;
    at += 4 + 4u * be16(&p[at + 2]);
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {  // padding, its count in the last byte
    const std::size_t pad = p.back();
    if (pad == 0 || pad > end) return false;
    end -= pad;
  }
  if (at > end) return false;
  out.marker = (p[1] & 0x80) != 0;
  out.payload_type = p[1] & 0x7F;
  out.sequence = be16(&p[2]);
  out.timestamp = be32(&p[4]);
  out.ssrc = be32(&p[8]);
  out.payload = p.subspan(at, end - at);
  return true;
}

bool split_payload(Codec codec, std::span<const std::uint8_t> payload, PayloadSink& sink) {
  if (payload.empty()) return false;
  if (codec == Codec::H264) return split_h264(payload, sink);
  if (codec == Codec::H265) return split_hevc(payload, sink);
  return true;
}

bool AnnexB::is_key_nal(Codec codec, std::span<const std::uint8_t> nal) {
  if (nal.empty()) return false;
  if (codec == Codec::H264) {
    const std::uint8_t type = nal[0] & 0x1F;
    return type == kH264Idr || type == kH264Sps;
  }
  if (codec == Codec::H265) {
    const std::uint8_t type = (nal[0] >> 1) & 0x3F;
    return (type >= kHevcFirstIrap && type <= kHevcLastIrap) || (type >= kHevcVps && type <= kHevcPps);
  }
  return false;
}

bool AnnexB::append_nal(std::span<const std::uint8_t> nal) {
  if (bytes_.size() + sizeof kStartCode + nal.size() > kMaxUnitBytes) {
    clear();
    return false;
  }
  if (is_key_nal(codec_, nal)) key_ = true;
  if (bytes_.empty() && last_size_ != 0) bytes_.reserve(last_size_);
  // Before a fragment in progress, which joins the unit only once whole.
  const auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(complete_);
  const auto after = bytes_.insert(at, std::begin(kStartCode), std::end(kStartCode)) + sizeof kStartCode;
  bytes_.insert(after, nal.begin(), nal.end());
  complete_ += sizeof kStartCode + nal.size();
  return true;
}

AnnexB::Collected AnnexB::collect_fragment(std::span<const std::uint8_t> data, std::uint8_t fu_header,
                                           std::span<const std::uint8_t> nal_header) {
  Collected c;
  if (fu_header & kFragmentStart) {
    c.dropped_unfinished = drop_fragment();
    if (bytes_.empty() && last_size_ != 0) bytes_.reserve(last_size_);
    bytes_.insert(bytes_.end(), std::begin(kStartCode), std::end(kStartCode));
    bytes_.insert(bytes_.end(), nal_header.begin(), nal_header.end());
    in_fragment_ = true;
  }
  if (!in_fragment_) return c;
  if (bytes_.size() + data.size() > kMaxUnitBytes) {
    clear();
    c.step = Step::TooLarge;
    return c;
  }
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  c.step = Step::Gathering;
  if (!(fu_header & kFragmentEnd)) return c;
  in_fragment_ = false;
  if (is_key_nal(codec_, std::span<const std::uint8_t>(bytes_).subspan(complete_ + sizeof kStartCode))) key_ = true;
  complete_ = bytes_.size();
  c.step = Step::Finished;
  return c;
}

bool AnnexB::drop_fragment() {
  const bool was = in_fragment_;
  in_fragment_ = false;
  bytes_.resize(complete_);
  return was;
}

void AnnexB::clear() {
  bytes_.clear();
  complete_ = 0;
  in_fragment_ = false;
  key_ = false;
}

std::vector<std::uint8_t> AnnexB::take_unit() {
  last_size_ = complete_;
  key_ = false;
  std::vector<std::uint8_t> rest;
  if (in_fragment_) {
    // A fragment still being gathered belongs to the next unit.
    rest.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(complete_), bytes_.end());
    bytes_.resize(complete_);
  }
  complete_ = 0;
  std::vector<std::uint8_t> unit = std::exchange(bytes_, std::move(rest));
  return unit;
}

void AnnexB::recycle(std::vector<std::uint8_t>&& spent) {
  if (!bytes_.empty() || spent.capacity() <= bytes_.capacity()) return;
  spent.clear();
  bytes_.swap(spent);
}

// Gathers one payload's units into the depacketizer's access unit.
class Depacketizer::Collector final : public PayloadSink {
 public:
  explicit Collector(AnnexB& annexb) : annexb_(annexb) {}
  void nal(std::span<const std::uint8_t> unit, bool) override {
    if (!too_large_ && !annexb_.append_nal(unit)) too_large_ = true;
  }
  void fragment(std::span<const std::uint8_t> data, std::uint8_t fu_header,
                std::span<const std::uint8_t> nal_header) override {
    if (!too_large_ && annexb_.collect_fragment(data, fu_header, nal_header).step == AnnexB::Step::TooLarge) {
      too_large_ = true;
    }
  }
  bool too_large() const { return too_large_; }

 private:
  AnnexB& annexb_;
  bool too_large_ = false;
};

void Depacketizer::lose_unit() {
  annexb_.clear();
  need_key_ = true;
  skip_to_marker_ = true;
}

// Follows the packet's SSRC and sequence number; false when it is to be dropped.
bool Depacketizer::follows(const Header& h) {
  if (ssrc_ && *ssrc_ != h.ssrc) {
    if (previous_ssrc_ == h.ssrc) return false;  // a late packet of the old stream
    previous_ssrc_ = ssrc_;
    last_seq_.reset();
    annexb_.clear();
    need_key_ = true;
    skip_to_marker_ = false;  // the new stream is taken from its first packet
  }
  ssrc_ = h.ssrc;
  if (last_seq_) {
    const auto d = static_cast<std::int16_t>(h.sequence - *last_seq_);
    if (d <= 0) return false;  // repeated or late
    if (d > 1) lose_unit();    // packets lost before this one
  }
  last_seq_ = h.sequence;
  return true;
}

std::optional<AccessUnit> Depacketizer::push(std::span<const std::uint8_t> packet) {
  Header h;
  if (!parse_header(packet, h)) return std::nullopt;  // unusable: it counts as lost when the next one comes
  if (!follows(h)) return std::nullopt;
  if (skip_to_marker_) {
    // The rest of a broken unit: its end lets the next unit start clean.
    if (h.marker) skip_to_marker_ = false;
    return std::nullopt;
  }
  if (h.payload.empty()) return std::nullopt;
  Collector collector(annexb_);
  // A payload cut inside its fragment header: not even its marker counts,
  // the unit stays open for the next one.
  if (!split_payload(annexb_.codec(), h.payload, collector)) return std::nullopt;
  if (collector.too_large()) {
    lose_unit();
    if (h.marker) skip_to_marker_ = false;
    return std::nullopt;
  }
  if (!h.marker || annexb_.unit().empty()) return std::nullopt;
  const bool key = annexb_.key();
  std::vector<std::uint8_t> data = annexb_.take_unit();
  if (need_key_ && !key) return std::nullopt;
  need_key_ = false;
  return AccessUnit{std::move(data), h.timestamp, key};
}

}  // namespace quillory_render::stream::rtp
