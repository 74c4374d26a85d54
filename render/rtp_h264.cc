#include "render/rtp_h264.h"

#include <algorithm>

namespace quillory_render::rtp_h264 {
namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
// This many packets in a row from before the expected one mean the sender
// started over: the next one sets the sequence again.
constexpr int kBehindRestart = 32;

std::int16_t distance(std::uint16_t from, std::uint16_t to) { return static_cast<std::int16_t>(to - from); }

}  // namespace

bool parse_header(std::span<const std::uint8_t> p, Header& out) {
  if (p.size() < kRtpHeader || (p[0] >> 6) != 2) return false;
  std::size_t at = kRtpHeader + 4u * (p[0] & 0x0f);
  if (p[0] & 0x10) {  // header extension
    if (p.size() < at + 4) return false;
    at += 4 + 4u * ((static_cast<std::size_t>(p[at + 2]) << 8) | p[at + 3]);
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {  // padding, its count in the last byte
    const std::size_t pad = p.back();
    if (pad == 0 || pad > end) return false;
    end -= pad;
  }
  if (at > end) return false;
  out.marker = (p[1] & 0x80) != 0;
  out.payload_type = p[1] & 0x7f;
  out.sequence = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  out.timestamp = (static_cast<std::uint32_t>(p[4]) << 24) | (static_cast<std::uint32_t>(p[5]) << 16) |
                  (static_cast<std::uint32_t>(p[6]) << 8) | p[7];
  out.ssrc = (static_cast<std::uint32_t>(p[8]) << 24) | (static_cast<std::uint32_t>(p[9]) << 16) |
             (static_cast<std::uint32_t>(p[10]) << 8) | p[11];
  out.payload = p.subspan(at, end - at);
  return true;
}

std::uint64_t Depacketizer::extend(std::uint32_t ts) {
  if (ts < last_ts_ && last_ts_ - ts > 0x8000'0000u) ts_high_ += 1ull << 32;
  else if (ts > last_ts_ && ts - last_ts_ > 0x8000'0000u && ts_high_ != 0) return ts_high_ - (1ull << 32) + ts;
  last_ts_ = ts;
  return ts_high_ + ts;
}

void Depacketizer::emit(std::span<const std::uint8_t> nal, std::uint64_t ts, bool marker, const Sink& sink) {
  if (nal.empty()) return;
  unit_.assign(std::begin(kStartCode), std::end(kStartCode));
  unit_.insert(unit_.end(), nal.begin(), nal.end());
  sink(Unit{unit_, static_cast<std::uint8_t>(nal[0] & 0x1f), ts, marker});
}

void Depacketizer::take_in_order(const Header& h, const Sink& sink) {
  const std::span<const std::uint8_t> p = h.payload;
  if (p.empty()) return;
  const std::uint64_t ts = extend(h.timestamp);
  const std::uint8_t type = p[0] & 0x1f;
  if (type != kFuA) {
    if (in_fragment_) ++dropped_;  // the fragmented unit lost its end
    in_fragment_ = false;
    counted_ = false;
  }
  if (type >= 1 && type <= 23) {
    emit(p, ts, h.marker, sink);
  } else if (type == kStapA) {
    std::size_t at = 1;
    while (at + 2 <= p.size()) {
      const std::size_t size = (static_cast<std::size_t>(p[at]) << 8) | p[at + 1];
      at += 2;
      if (size == 0 || at + size > p.size()) break;  // a damaged aggregate: the rest is dropped
      emit(p.subspan(at, size), ts, h.marker && at + size == p.size(), sink);
      at += size;
    }
  } else if (type == kFuA && p.size() >= 2) {
    const std::uint8_t fu = p[1];
    if (fu & kFuStart) {
      if (in_fragment_) ++dropped_;
      counted_ = false;
      unit_.assign(std::begin(kStartCode), std::end(kStartCode));
      unit_.push_back(static_cast<std::uint8_t>((p[0] & 0xe0) | (fu & 0x1f)));
      in_fragment_ = true;
    } else if (!in_fragment_) {
      if (!counted_) ++dropped_;  // its start was lost
      counted_ = true;
      return;
    }
    unit_.insert(unit_.end(), p.begin() + 2, p.end());
    if (fu & kFuEnd) {
      in_fragment_ = false;
      sink(Unit{unit_, static_cast<std::uint8_t>(fu & 0x1f), ts, h.marker});
    }
  }
  // Other packet types (STAP-B, MTAP, FU-B) are not sent in this mode.
}

void Depacketizer::give_up_to(std::uint16_t sequence) {
  lost_ += static_cast<std::uint16_t>(sequence - expected_);
  expected_ = sequence;
  if (in_fragment_) {
    in_fragment_ = false;
    counted_ = true;
    ++dropped_;
  }
}

void Depacketizer::release_waiting(const Sink& sink) {
  while (!waiting_.empty() && waiting_.front().sequence == expected_) {
    Waiting w = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    Header h;
    if (parse_header(w.bytes, h)) take_in_order(h, sink);
    ++expected_;
    spare_.push_back(std::move(w));
  }
}

void Depacketizer::push(std::span<const std::uint8_t> packet, std::uint64_t now_us, const Sink& sink) {
  Header h;
  if (!parse_header(packet, h)) return;
  if (payload_type_ >= 0 && h.payload_type != payload_type_) return;
  if (!started_ || h.ssrc != ssrc_ || behind_run_ >= kBehindRestart) {
    if (started_ && in_fragment_) ++dropped_;
    started_ = true;
    ssrc_ = h.ssrc;
    expected_ = h.sequence;
    last_ts_ = h.timestamp;  // a new sender's clock: no wrap to count
    in_fragment_ = false;
    behind_run_ = 0;
    for (auto& w : waiting_) spare_.push_back(std::move(w));
    waiting_.clear();
  }
  const std::int16_t d = distance(expected_, h.sequence);
  if (d < 0) {  // late or repeated
    ++behind_run_;
    return;
  }
  behind_run_ = 0;
  if (d == 0) {
    take_in_order(h, sink);
    ++expected_;
    release_waiting(sink);
    return;
  }
  // Ahead: wait for the packets before it.
  auto at = std::lower_bound(waiting_.begin(), waiting_.end(), d, [this](const Waiting& w, std::int16_t v) {
    return distance(expected_, w.sequence) < v;
  });
  if (at != waiting_.end() && at->sequence == h.sequence) return;  // repeated
  Waiting w;
  if (!spare_.empty()) {
    w = std::move(spare_.back());
    spare_.pop_back();
  }
  w.sequence = h.sequence;
  w.arrived_us = now_us;
  w.bytes.assign(packet.begin(), packet.end());
  waiting_.insert(at, std::move(w));
  while (waiting_.size() > options_.reorder) {
    give_up_to(waiting_.front().sequence);
    release_waiting(sink);
  }
}

std::uint64_t Depacketizer::next_expiry_us() const {
  if (waiting_.empty()) return 0;
  std::uint64_t oldest = waiting_.front().arrived_us;
  for (const auto& w : waiting_) oldest = std::min(oldest, w.arrived_us);
  return std::max<std::uint64_t>(oldest + options_.max_delay_us, 1);
}

void Depacketizer::expire(std::uint64_t now_us, const Sink& sink) {
  while (!waiting_.empty() && next_expiry_us() <= now_us) {
    give_up_to(waiting_.front().sequence);
    release_waiting(sink);
  }
}

}  // namespace quillory_render::rtp_h264
