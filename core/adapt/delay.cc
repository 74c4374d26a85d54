#include "core/adapt/delay.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillory_core::adapt::delay {
namespace {

void saturating_inc(std::uint32_t& v) {
  if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

}  // namespace

std::string_view state_text(DelayState s) {
  switch (s) {
    case DelayState::Overuse:
      return "Overuse";
    case DelayState::Underuse:
      return "Underuse";
    default:
      return "Normal";
  }
}

double Trendline::modified_trend() const {
  return static_cast<double>(std::min(deltas_, kMaxDeltaScale)) * trend_ * kGain;
}

DelayState Trendline::on_frame(std::uint32_t rtp_timestamp, double now) {
  if (!std::isfinite(now)) return state_;
  if (!previous_) {
    previous_ = Frame{rtp_timestamp, now};
    first_arrival_ = now;
    return state_;
  }
  const auto step = static_cast<std::int32_t>(rtp_timestamp - previous_->timestamp);
  const double send_delta = static_cast<double>(step) / kTicksPerMs;
  const double arrival_delta = now - previous_->arrival;
  previous_ = Frame{rtp_timestamp, now};
  if (!std::isfinite(arrival_delta) || arrival_delta < 0) return state_;
  if (send_delta <= 0 || send_delta > kMaxSendDelta) return state_;

  saturating_inc(deltas_);
  accumulated_ += arrival_delta - send_delta;
  smoothed_ = kSmoothing * smoothed_ + (1 - kSmoothing) * accumulated_;
  push(Sample{now - *first_arrival_, smoothed_});  // set with previous_
  if (count_ == kWindow) regress();
  if (deltas_ < 2) {
    state_ = DelayState::Normal;
    return state_;
  }
  const double modified = modified_trend();
  detect(modified, send_delta, now);
  update_threshold(modified, now);
  return state_;
}

void Trendline::push(Sample s) {
  history_[head_] = s;
  head_ = (head_ + 1) % kWindow;
  if (count_ < kWindow) ++count_;
}

// Least squares slope of y over x across the full ring; kept when all x are equal.
void Trendline::regress() {
  double sx = 0;
  double sy = 0;
  for (const Sample& s : history_) {
    sx += s.x;
    sy += s.y;
  }
  const double mx = sx / kWindow;
  const double my = sy / kWindow;
  double num = 0;
  double den = 0;
  for (std::size_t i = 0; i < kWindow; ++i) {
    const Sample& s = history_[(head_ + i) % kWindow];  // oldest first
    num += (s.x - mx) * (s.y - my);
    den += (s.x - mx) * (s.x - mx);
  }
  if (den > 0) trend_ = num / den;
}

void Trendline::detect(double modified, double send_delta, double now) {
  if (modified > threshold_) {
    time_over_using_ = time_over_using_ < 0 ? send_delta / 2 : time_over_using_ + send_delta;
    saturating_inc(overuse_count_);
    if (time_over_using_ > kOveruseTime && overuse_count_ >= 2 && trend_ >= previous_trend_) {
      time_over_using_ = 0;
      overuse_count_ = 0;
      previous_trend_ = trend_;
      if (state_ != DelayState::Overuse) overuse_start_ = now;
      state_ = DelayState::Overuse;
    } else {
      previous_trend_ = trend_;
      if (state_ != DelayState::Overuse) overuse_start_.reset();
    }
    return;
  }
  time_over_using_ = -1;
  overuse_count_ = 0;
  previous_trend_ = trend_;
  overuse_start_.reset();
  state_ = modified < -threshold_ ? DelayState::Underuse : DelayState::Normal;
}

void Trendline::update_threshold(double modified, double now) {
  const double m = std::abs(modified);
  if (last_threshold_update_ && m <= threshold_ + kThresholdMaxJump) {
    const double k = threshold_ > m ? kThresholdDown : kThresholdUp;
    const double dt = std::min(std::max(now - *last_threshold_update_, 0.0), kMaxThresholdStep);
    threshold_ = std::clamp(threshold_ + (m - threshold_) * k * dt, kMinThreshold, kMaxThreshold);
  }
  last_threshold_update_ = now;
}

}  // namespace quillory_core::adapt::delay
