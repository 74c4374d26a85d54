#include "app/shared/file_send/flow.h"

#include <algorithm>
#include <cmath>

namespace quillory::file_send {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

// Whole nanoseconds, rounded up: waiting exactly this long is always enough.
Nanos nanos_up(double secs) {
  const double ns = std::ceil(std::max(0.0, secs) * 1e9);
  if (ns >= static_cast<double>(Nanos::max().count())) return Nanos::max();
  return Nanos(static_cast<Nanos::rep>(ns));
}

}  // namespace

Flow::Flow(std::uint32_t chunks, TimePoint now)
    : chunks_(chunks),
      sent_(chunks == 0 ? 1 : std::min(chunks, kMaxSlots)),
      window_start_(now),
      sample_start_(now),
      last_refill_(now),
      last_ack_(now),
      last_timeout_(now) {}

void Flow::refill(TimePoint now) {
  const double elapsed = std::max(0.0, seconds(now - last_refill_));
  const double capacity = std::max(pacing_rate_ * kBucketSeconds, kBucketFloor);
  tokens_ = std::min(tokens_ + elapsed * pacing_rate_, capacity);
  last_refill_ = now;
}

std::uint32_t Flow::window() const {
  const Nanos least = std::min(min_rtt_, prev_min_rtt_);
  const Nanos base = least == kNone ? kUnmeasuredBase : least + kRttMargin;
  const double term = samples_.empty() ? kUnmeasuredBandwidthTerm : 2.0 * best_sample();
  const double chunks = std::clamp(seconds(base) * term / kChunkBytes, 0.0, static_cast<double>(kU32Max));
  const auto w = static_cast<std::uint32_t>(chunks);
  return w < kWindowFloor + 1 ? kWindowFloor : w;
}

std::uint64_t Flow::in_flight() const {
  if (got_ == 0) return next_new_;
  const std::uint64_t acked_to = std::uint64_t{high_} + 1;
  return next_new_ > acked_to ? next_new_ - acked_to : 0;
}

Nanos Flow::rto() const {
  if (!srtt_) return kFirstRto;
  return std::clamp(*srtt_ * 3, kMinRto, kMaxRto);
}

Decision Flow::next(TimePoint now) {
  // The bucket.
  refill(now);
  if (tokens_ < kChunkBytes) return Wait{nanos_up((kChunkBytes - tokens_) / pacing_rate_)};
  // Retransmissions first, limited only by the bucket.
  if (!resend_queue_.empty()) {
    const std::uint32_t index = resend_queue_.front();
    resend_queue_.pop_front();
    queued_.erase(index);
    return Send{.index = index, .resend = true};
  }
  // New chunks within the window.
  if (next_new_ < chunks_) {
    if (in_flight() < window()) return Send{.index = next_new_, .resend = false};
  } else {
    app_limited_ = true;
  }
  // The retransmission timer, while nothing may go.
  const Nanos since = now - std::max(last_ack_, last_timeout_);
  const Nanos limit = rto();
  if (since < limit) return Wait{limit - since};
  return timeout(now);
}

Wait Flow::timeout(TimePoint now) {
  pacing_rate_ = std::max(pacing_rate_ * kRtoBackoff, kMinRate);
  samples_.assign(1, pacing_rate_);
  last_timeout_ = now;
  for (std::uint32_t index : last_missing_) queue(index);
  const std::uint32_t start = got_ > 0 ? (high_ == kU32Max ? kU32Max : high_ + 1) : 0;
  const std::uint32_t burst_end = start > kU32Max - kTimeoutChunks ? kU32Max : start + kTimeoutChunks;
  const std::uint32_t end = std::min(burst_end, next_new_);
  for (std::uint32_t index = start; index < end; ++index) queue(index);
  return Wait{kTimeoutWait};
}

void Flow::queue(std::uint32_t index) {
  if (queued_.insert(index).second) resend_queue_.push_back(index);
}

void Flow::sent(std::uint32_t index, bool resend, TimePoint now) {
  tokens_ -= kChunkBytes;
  if (resend) {
    resent_at_[index] = now;
    return;
  }
  sent_[index % sent_.size()] = Slot{.index = index, .at = now};
  ++next_new_;
}

void Flow::take_rtt(std::uint32_t high, TimePoint now) {
  const Slot& slot = sent_[high % sent_.size()];
  if (slot.index != high || resent_at_.contains(high)) return;  // overwritten, or ambiguous after a resend
  const Nanos sample = now - slot.at;
  srtt_ = srtt_ ? (*srtt_ * 7 + sample) / 8 : sample;
  if (now - window_start_ > kMinRttWindow) {
    prev_min_rtt_ = min_rtt_;
    min_rtt_ = sample;
    window_start_ = now;
  } else {
    min_rtt_ = std::min(min_rtt_, sample);
  }
}

void Flow::on_ack(const Ack& ack, TimePoint now) {
  last_ack_ = now;
  // The round-trip sample, from a new highest chunk only.
  if (ack.got > 0) {
    bool due;
    if (got_ == 0) {
      got_ = ack.got;
      due = true;
    } else {
      got_ = std::max(got_, ack.got);
      due = ack.high > high_;
    }
    high_ = std::max(high_, ack.high);
    if (due) take_rtt(ack.high, now);
  }
  // The chunks listed as missing.
  const Nanos hold_off = srtt_.value_or(kUnmeasuredRtt) * 5 / 4 + kHoldOffExtra;
  for (std::uint32_t index : ack.missing) {
    if (index >= next_new_ || queued_.contains(index)) continue;
    if (auto at = resent_at_.find(index); at != resent_at_.end() && now - at->second < hold_off) continue;
    queue(index);
  }
  last_missing_ = ack.missing;
  // Resend times below the receiver's first gap are no longer needed.
  if (ack.got > 0) {
    const std::uint32_t floor =
        !ack.missing.empty() ? ack.missing.front() : (ack.high == kU32Max ? kU32Max : ack.high + 1);
    resent_at_.erase(resent_at_.begin(), resent_at_.lower_bound(floor));
  }
  sample_delivery(now);
}

double Flow::best_sample() const {
  return samples_.empty() ? 0.0 : *std::ranges::max_element(samples_);
}

void Flow::sample_delivery(TimePoint now) {
  const Nanos interval = srtt_ ? std::max(*srtt_, kMinSampleInterval) : kUnmeasuredRtt;
  const Nanos elapsed = now - sample_start_;
  if (elapsed < interval) return;
  const double delivered = got_ > got_at_sample_start_ ? got_ - got_at_sample_start_ : 0;
  const double sample = delivered * kChunkBytes / seconds(elapsed);
  // An interval in which the sender had nothing new to send says little
  // about the path unless it beats what was seen.
  if (!(app_limited_ && !samples_.empty() && sample <= best_sample())) {
    samples_.push_back(sample);
    if (samples_.size() > kSamples) samples_.pop_front();
  }
  step_phase(best_sample());
  sample_start_ = now;
  got_at_sample_start_ = got_;
  app_limited_ = false;
}

void Flow::step_phase(double best) {
  double gain = 1.0;
  switch (phase_) {
    case Phase::Startup:
      if (best >= full_bandwidth_ * kGrowth) {
        full_bandwidth_ = best;
        no_growth_ = 0;
        gain = kStartupGain;
      } else if (no_growth_ < kStartupPatience) {
        ++no_growth_;
        gain = kStartupGain;
      } else {
        phase_ = Phase::Drain;
        gain = kDrainGain;
      }
      break;
    case Phase::Drain:
      phase_ = Phase::Probing;
      cycle_ = kCycleEntry;
      gain = kCycle[cycle_];
      break;
    case Phase::Probing:
      cycle_ = static_cast<std::uint8_t>((cycle_ + 1) % kCycle.size());
      gain = kCycle[cycle_];
      break;
  }
  pacing_rate_ = std::clamp(best * gain, kMinRate, kMaxRate);
}

}  // namespace quillory::file_send
