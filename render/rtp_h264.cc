#include "render/rtp_h264.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace quillory_render::rtp_h264 {
namespace {

namespace srtp = stream::rtp;

constexpr std::uint8_t kFuStart = 0x80;
// This many packets in a row from before the expected one mean the sender
// started over: the next one sets the sequence again.
constexpr int kBehindRestart = 32;

srtp::Instant at_us(std::uint64_t us) { return srtp::Instant(std::chrono::microseconds(us)); }
std::uint64_t us_of(srtp::Instant t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

}  // namespace

// Hands each unit of one in-order payload on as soon as it is whole.
class Depacketizer::Units final : public srtp::PayloadSink {
 public:
  Units(Depacketizer& d, std::uint64_t ts, bool marker, const Sink& sink) : d_(d), ts_(ts), marker_(marker), sink_(sink) {}

  void nal(std::span<const std::uint8_t> unit, bool ends_payload) override {
    if (unit.empty()) return;
    d_.emit(unit, static_cast<std::uint8_t>(unit[0] & 0x1f), ts_, marker_ && ends_payload, sink_);
  }

  void fragment(std::span<const std::uint8_t> data, std::uint8_t fu, std::span<const std::uint8_t> header) override {
    const srtp::AnnexB::Collected c = d_.unit_.collect_fragment(data, fu, header);
    if (fu & kFuStart) {
      if (c.dropped_unfinished) ++d_.dropped_;  // the earlier unit lost its end
      d_.counted_ = false;
    }
    switch (c.step) {
      case srtp::AnnexB::Step::Ignored:
        if (!d_.counted_) ++d_.dropped_;  // its start was lost
        d_.counted_ = true;
        return;
      case srtp::AnnexB::Step::TooLarge:
        ++d_.dropped_;
        d_.counted_ = true;
        return;
      case srtp::AnnexB::Step::Gathering:
        return;
      case srtp::AnnexB::Step::Finished:
        sink_(Unit{d_.unit_.unit(), static_cast<std::uint8_t>(fu & 0x1f), ts_, marker_});
        d_.unit_.clear();
        return;
    }
  }

 private:
  Depacketizer& d_;
  std::uint64_t ts_;
  bool marker_;
  const Sink& sink_;
};

// A queue of `reorder` packets at most: the reorder buffer gives a gap up
// when it would hold one more.
Depacketizer::Depacketizer(Options o)
    : options_(o), reorder_(o.reorder == SIZE_MAX ? o.reorder : o.reorder + 1) {}

std::uint64_t Depacketizer::extend(std::uint32_t ts) {
  if (ts < last_ts_ && last_ts_ - ts > 0x8000'0000u) ts_high_ += 1ull << 32;
  else if (ts > last_ts_ && ts - last_ts_ > 0x8000'0000u && ts_high_ != 0) return ts_high_ - (1ull << 32) + ts;
  last_ts_ = ts;
  return ts_high_ + ts;
}

void Depacketizer::emit(std::span<const std::uint8_t> nal, std::uint8_t type, std::uint64_t ts, bool marker,
                        const Sink& sink) {
  if (!unit_.append_nal(nal)) return;
  sink(Unit{unit_.unit(), type, ts, marker});
  unit_.clear();
}

void Depacketizer::take_in_order(const Header& h, const Sink& sink) {
  const std::span<const std::uint8_t> p = h.payload;
  if (p.empty()) return;
  const std::uint64_t ts = extend(h.timestamp);
  if ((p[0] & 0x1f) != kFuA) {
    if (unit_.drop_fragment()) ++dropped_;  // the fragmented unit lost its end
    counted_ = false;
  }
  Units units(*this, ts, h.marker, sink);
  srtp::split_payload(stream::Codec::H264, p, units);
}

void Depacketizer::take(std::vector<Buffer>& ready, const Sink& sink) {
  for (Buffer& b : ready) {
    Header h;
    if (parse_header(b, h)) {
      if (next_seq_ && h.sequence != *next_seq_) {  // the reorder buffer gave these up
        lost_ += static_cast<std::uint16_t>(h.sequence - *next_seq_);
        if (unit_.drop_fragment()) {
          counted_ = true;
          ++dropped_;
        }
      }
      next_seq_ = static_cast<std::uint16_t>(h.sequence + 1);
      take_in_order(h, sink);
    }
    spare_.push_back(std::move(b));
  }
  ready.clear();
}

void Depacketizer::restart(const Header& h) {
  if (started_ && unit_.in_fragment()) ++dropped_;
  started_ = true;
  ssrc_ = h.ssrc;
  last_ts_ = h.timestamp;  // a new sender's clock: no wrap to count
  unit_.clear();
  behind_run_ = 0;
  reorder_.reset();
  next_seq_.reset();
}

void Depacketizer::push(std::span<const std::uint8_t> packet, std::uint64_t now_us, const Sink& sink) {
  Header h;
  if (!parse_header(packet, h)) return;
  if (payload_type_ >= 0 && h.payload_type != payload_type_) return;
  if (!started_ || h.ssrc != ssrc_ || behind_run_ >= kBehindRestart) restart(h);
  Buffer b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  }
  b.assign(packet.begin(), packet.end());
  const auto placed = reorder_.push_into(std::move(b), at_us(now_us), srtp::Duration::max(), ready_);
  if (placed == srtp::Reorder<Buffer>::Placed::Behind) {  // late or repeated
    ++behind_run_;
    for (Buffer& late : ready_) spare_.push_back(std::move(late));
    ready_.clear();
    return;
  }
  behind_run_ = 0;
  take(ready_, sink);
}

std::uint64_t Depacketizer::next_expiry_us() const {
  const auto& queue = reorder_.queue();
  if (queue.empty()) return 0;
  srtp::Instant oldest = queue.front().received;
  for (const auto& q : queue) oldest = std::min(oldest, q.received);
  return std::max<std::uint64_t>(us_of(oldest) + options_.max_delay_us, 1);
}

void Depacketizer::expire(std::uint64_t now_us, const Sink& sink) {
  while (!reorder_.queue().empty() && next_expiry_us() <= now_us) {
    reorder_.give_up_gap(ready_);
    take(ready_, sink);
  }
}

}  // namespace quillory_render::rtp_h264
