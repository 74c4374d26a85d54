#pragma once

// The delay-gradient estimator over video frame arrivals: the trendline
// filter of delay-based congestion control for real-time media. It smooths
// the growth of one-way delay (arrival spacing minus send spacing), fits a
// line through the last 20 smoothed values and compares the slope, scaled by
// the number of deltas seen, with an adaptive threshold.
//
//   adapt::delay::Trendline t;
//   DelayState s = t.on_frame(rtp_timestamp, arrival_ms);   // once per completed frame
//   if (s == DelayState::Overuse) ...                         // t.overuse_start() says since when
//
// A plain value without locks: it belongs to one owner (the controller) and
// is called from that owner's task only. Nothing is allocated.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillory_core::adapt::delay {

// The verdict on the path's queue.
enum class DelayState : std::uint8_t { Normal, Overuse, Underuse };

// "Normal", "Overuse", "Underuse": the form of logs.
std::string_view state_text(DelayState s);

class Trendline {
 public:
  // Frames the regression spans.
  static constexpr std::size_t kWindow = 20;
  // Smoothing of the accumulated delay (weight of the old value).
  static constexpr double kSmoothing = 0.9;
  // The slope is scaled by the deltas seen, up to this many.
  static constexpr std::uint32_t kMaxDeltaScale = 60;
  static constexpr double kGain = 4.0;
  static constexpr double kInitialThreshold = 12.5;
  static constexpr double kMinThreshold = 6.0;
  static constexpr double kMaxThreshold = 600.0;
  // Threshold adaptation speed when the signal is below / above it, per ms.
  static constexpr double kThresholdDown = 0.039;
  static constexpr double kThresholdUp = 0.0087;
  // Signals further than this above the threshold do not move it (spikes).
  static constexpr double kThresholdMaxJump = 15.0;
  // Longest time step of one threshold update, ms.
  static constexpr double kMaxThresholdStep = 100.0;
  // Overuse must last this long (ms of send time) before it is reported.
  static constexpr double kOveruseTime = 10.0;
  // Timestamp steps beyond this many ms are a restart or a gap, not a frame.
  static constexpr double kMaxSendDelta = 5000.0;
  // RTP video clock, ticks per ms.
  static constexpr double kTicksPerMs = 90.0;

  // Feeds one completed frame: its RTP timestamp (90 kHz) and the arrival
  // time of its last packet (ms, monotonic). Returns the current verdict.
  // A non-finite arrival changes nothing; an arrival earlier than the
  // previous frame's, or a timestamp step of 0 or less or above 5000 ms, only
  // makes this frame the previous one.
  DelayState on_frame(std::uint32_t rtp_timestamp, double arrival_ms);

  // Back to the state of a new trendline.
  void reset() { *this = Trendline(); }

  DelayState state() const { return state_; }
  // The slope of the last regression (0 until the first one).
  double trend() const { return trend_; }
  double threshold() const { return threshold_; }
  std::uint32_t deltas() const { return deltas_; }
  // The slope as compared with the threshold: min(deltas, 60) × trend × 4.
  double modified_trend() const;
  // When the current Overuse verdict began (ms); empty unless over-using.
  std::optional<double> overuse_start() const { return overuse_start_; }

 private:
  struct Sample {
    double x = 0;  // arrival minus the first arrival, ms
    double y = 0;  // smoothed delay, ms
  };
  struct Frame {
    std::uint32_t timestamp = 0;
    double arrival = 0;
  };

  void push(Sample s);
  void regress();
  void detect(double modified, double send_delta, double now);
  void update_threshold(double modified, double now);

  std::optional<double> first_arrival_;
  std::optional<double> last_threshold_update_;
  std::optional<double> overuse_start_;
  std::optional<Frame> previous_;
  double accumulated_ = 0;
  double smoothed_ = 0;
  std::array<Sample, kWindow> history_{};
  std::size_t head_ = 0;   // where the next sample goes
  std::size_t count_ = 0;  // 0..kWindow
  double trend_ = 0;
  double previous_trend_ = 0;
  double threshold_ = kInitialThreshold;
  double time_over_using_ = -1.0;  // negative: not over-using
  std::uint32_t deltas_ = 0;
  std::uint32_t overuse_count_ = 0;
  DelayState state_ = DelayState::Normal;
};

}  // namespace quillory_core::adapt::delay
