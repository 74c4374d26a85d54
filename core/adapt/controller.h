#pragma once

// The adaptive bitrate controller of one play session. It runs on the viewer:
// the play's session loop feeds it every completed video frame, polls it every
// 20 ms for an urgent cut and hands it the statistics of every 2-second
// window. Each call may decide a new encoder rate to ask the host for, a new
// ladder point to restart the stream at, or a higher loss-recovery level.
//
//   adapt::controller::Controller c({.width = 1920, .height = 1080, .fps = 60, .max_kbps = 20000,
//                                    .start_kbps = remembered, .startup_ticks = 12,
//                                    .codec = codec_from_wire(caps.codec), .recovery_base = 1,
//                                    .auto_ladder = true, .game = false});
//   adapt::SessionClock clock(rt_clock);                  // ms since the play began
//   c.on_frame(ts, clock.now_ms());                       // when the next frame's first packet arrives
//   if (auto d = c.poll_fast(clock.now_ms())) apply(*d);  // every 20 ms
//   Decision d = c.tick(window);                          // every 2 s
//   if (d.rate) send_rate(*d.rate);
//   if (d.point) restart_at(*d.point);
//   if (d.recovery != kNoRecoveryChange) report_recovery(d.recovery);
//
// Signals: packet loss per window, ping round trips (their level above a
// learned baseline and their spread), the delay trendline over frame
// arrivals, and whether the stream fills the rate it was given. Loss and delay
// alarms that do not follow rate changes are learned as noise; after a
// collapse the controller climbs toward a lowered ceiling and probes above it.
//
// All rates are kbps; counters count windows ("ticks") and saturate. Times
// are milliseconds on one monotonic clock that starts with the play session.
//
// Thread ownership: a plain value owned by the play's session loop; every
// call, the owner-written inputs included, comes from that one task. No
// locks, no threads, no timers; nothing is allocated after construction and
// reason texts are static.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/rt/clock.h"
#include "core/adapt/delay.h"
#include "core/adapt/ladder.h"
#include "core/pipeline/types.h"

namespace quillory_core::adapt {

// Milliseconds since construction on an injected clock: the time base of
// on_frame and poll_fast. Any thread (the clock's rules).
class SessionClock {
 public:
  explicit SessionClock(const quillory_base::rt::Clock& clock) : clock_(clock), start_(clock.now()) {}
  double now_ms() const { return std::chrono::duration<double, std::milli>(clock_.now() - start_).count(); }

 private:
  const quillory_base::rt::Clock& clock_;
  quillory_base::rt::Clock::time_point start_;
};

}  // namespace quillory_core::adapt

namespace quillory_core::adapt::controller {

using delay::DelayState;
using ladder::Point;
using pipeline::VCodec;

// " HEVC " → H265, "av1" → Av1: white space around the name is ignored and
// letters compare without case; "hevc" and "h265" are H265, "av1" Av1,
// anything else (also "h264" and unknown names) H264.
VCodec codec_from_wire(std::string_view name);

// The lowest rate the controller ever asks for.
inline constexpr std::uint32_t kMinKbps = 300;
// Decision::recovery when the level does not change.
inline constexpr std::uint8_t kNoRecoveryChange = 255;

struct ControllerParams {
  std::uint32_t width = 0;  // source size and frame rate; 0: unknown (1920, 1080, 60)
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t max_kbps = 0;       // the ceiling allowed; below 300 counts as 300
  std::uint32_t start_kbps = 0;     // the first target; 0: start at the maximum
  std::uint32_t startup_ticks = 0;  // windows of the start-up phase (the viewer passes 12)
  VCodec codec = VCodec::H264;
  std::uint8_t recovery_base = 0;  // the stream's loss-recovery level at start (the viewer passes 1)
  bool auto_ladder = true;         // the controller may change the ladder point
  bool game = false;               // frame rate matters more than resolution
};

// One 2-second window as the viewer measured it.
struct WindowStats {
  std::span<const float> rtt_ms;  // ping round trips completed in the window, in order
  std::uint64_t bytes = 0;        // media bytes received
  std::uint32_t received = 0;     // media packets that arrived
  std::uint32_t lost = 0;         // media packets that did not
  // Carried for the owner's log; not used here.
  std::uint32_t nacks_sent = 0;
  std::uint32_t nacks_answered = 0;
  std::uint32_t fec_repairs = 0;
};

struct Decision {
  std::optional<std::uint32_t> rate;  // the new encoder rate to request
  std::string_view reason;            // empty, or one of the static reason texts
  std::optional<Point> point;         // the ladder point to restart the stream at
  std::uint8_t recovery = kNoRecoveryChange;
};

// What the last window looked like, for the owner's log.
struct WindowSnapshot {
  float loss = 0;            // fraction
  float effective_loss = 0;  // loss above the learned noise floor
  float smoothed_rtt = 0;    // ms
  float excess_rtt = 0;      // smoothed window minimum above the baseline, ms
  float rtt_jitter = 0;      // mean step between consecutive samples, ms
  float modified_trend = 0;
  DelayState delay = DelayState::Normal;  // after delay noise learning
};

class Controller {
 public:
  // Ticks counted as recent after a collapse or probe.
  static constexpr std::uint32_t kRecentTicks = 11;
  static constexpr std::uint32_t kInitialProbeWait = 30;
  static constexpr std::uint32_t kMinProbeWait = 30;
  static constexpr std::uint32_t kMaxProbeWait = 480;
  // Clean, filled windows at one target that prove it.
  static constexpr std::uint32_t kProvenTicks = 15;
  // The fast path cuts once overuse has lasted this long, at most once per
  // kFastCutSpacingMs.
  static constexpr double kFastOveruseMs = 500;
  static constexpr double kFastCutSpacingMs = 1500;
  // Effective loss at or above this makes a window unclean.
  static constexpr float kCleanLoss = 0.005f;
  // Effective loss above this over at least kLossPackets packets is sustained.
  static constexpr float kSustainedLoss = 0.03f;
  static constexpr float kSevereLoss = 0.15f;
  static constexpr std::uint64_t kLossPackets = 101;
  // Excess round trip (ms) of a queued link, of bloat and of severe bloat.
  static constexpr float kQueuedRtt = 25;
  static constexpr float kBloatRtt = 35;
  static constexpr float kSevereBloatRtt = 90;

  explicit Controller(const ControllerParams& params);

  Decision tick(const WindowStats& window);
  // Every 20 ms: a cut when the delay verdict has been Overuse for 500 ms;
  // nothing when `now_ms` is not finite, delay is learned as noise, the host
  // has not followed the last rate yet, the last fast cut is less than
  // 1500 ms ago or the target is already 300.
  std::optional<Decision> poll_fast(double now_ms);
  // A completed frame (RTP timestamp, arrival of its last packet): reported
  // when the first packet of the next frame arrives. Returns the verdict.
  DelayState on_frame(std::uint32_t rtp_timestamp, double arrival_ms);

  // A rate the user fixed: clamped to 300..max; the encoder rate follows
  // without being reported.
  void set_target(std::uint32_t kbps);
  // Pins (true) or frees the ladder point. Freeing re-selects the point from
  // the target; the owner applies it (no decision).
  void set_manual_point(bool manual);

  // Owner-written inputs.
  // The encoder rate the host reports; 0 clears it.
  void set_host_rate(std::uint32_t kbps);
  // The parity share the host adds (fraction of the media rate). Changes of
  // 0.001 or less are ignored; negative (or not a number) is 0. Takes effect
  // at the next decision.
  void set_fec_share(float share);
  // A restarted stream: the trendline starts over and the target is no
  // longer counted as proven-in-progress.
  void reset_delay();

  const ladder::Ladder& ladder() const { return ladder_; }
  std::size_t index() const { return index_; }
  const Point& point() const { return ladder_[index_]; }
  std::uint32_t target() const { return target_; }
  std::uint32_t max() const { return max_; }
  std::uint32_t ceiling() const { return ceiling_; }
  std::uint32_t encoder_rate() const { return encoder_rate_; }
  std::uint32_t probe_wait() const { return probe_wait_; }
  std::optional<std::uint32_t> host_rate() const { return host_rate_; }
  float noise_floor() const { return noise_floor_; }
  float fec_share() const { return fec_share_; }
  // The highest target that stayed clean and filled for 15 windows: the rate
  // to remember for the next play to this peer (0: none yet).
  std::uint32_t proven_rate() const { return proven_rate_; }
  std::uint8_t recovery() const { return recovery_; }
  std::uint32_t startup_count() const { return startup_count_; }
  bool delay_learned_as_noise() const { return delay_noise_; }
  bool manual() const { return manual_; }
  const WindowSnapshot& snapshot() const { return snapshot_; }
  const delay::Trendline& trendline() const { return trend_; }

 private:
  // The state before a delay-based cut; target 0: nothing saved.
  struct RestorePoint {
    std::uint32_t target = 0;
    std::size_t index = 0;
    std::uint32_t ceiling = 0;
    std::uint32_t startup = 0;
  };
  struct ProbeDown {
    bool pending = false;
    std::uint32_t rate_before = 0;
    float loss_at_probe = 0;
    std::uint32_t windows = 0;
    float loss_sum = 0;
    float fec_share = 0;
  };
  struct Rtt {
    float excess = 0;
    float jitter = 0;
  };

  std::uint32_t clamp_rate(std::uint64_t kbps) const;
  std::uint32_t media_rate() const;
  void apply_rate(Decision* d, std::uint64_t kbps);
  void punish(std::uint32_t at);
  void cut(Decision& d, std::uint32_t at, std::uint64_t kbps, std::string_view reason);
  void apply_ladder(Decision& d, bool forced);
  void move_to(Decision& d, std::size_t index, std::string_view reason);
  void finish(Decision& d);
  bool host_not_following() const;
  void save_restore_point(float excess, float effective_loss);

  Rtt take_rtt(std::span<const float> samples);
  void learn_delay_noise(Decision& d, float excess, float effective_loss, std::uint64_t total);
  void raise_recovery(Decision& d, float loss, std::uint64_t total);
  void follow_probe_down(Decision& d, float loss);
  void decide(Decision& d, const WindowStats& w, float loss, float effective, std::uint64_t total,
              std::uint32_t clean_at_target);
  void climb(Decision& d);

  delay::Trendline trend_;
  ControllerParams params_;
  ladder::Ladder ladder_;
  std::size_t index_ = 0;
  bool manual_ = false;
  std::uint32_t target_ = 0;
  std::uint32_t max_ = 0;
  std::uint32_t ceiling_ = 0;
  std::uint32_t encoder_rate_ = 0;
  float fec_share_ = 0;
  std::optional<std::uint32_t> host_rate_;
  std::uint32_t probe_wait_ = kInitialProbeWait;
  std::uint32_t startup_count_ = 0;
  std::uint32_t since_target_ = 3;
  std::uint32_t since_ladder_ = 2;
  std::uint32_t since_collapse_ = 11;
  std::optional<std::uint32_t> since_probe_;
  std::uint32_t rate_before_collapse_ = 0;
  std::uint32_t clean_ticks_ = 0;
  std::uint32_t climb_count_ = 0;
  std::uint32_t clean_at_ceiling_ = 0;
  std::uint32_t sustained_loss_count_ = 0;
  std::uint32_t mild_loss_count_ = 0;
  std::uint32_t recovery_loss_count_ = 0;
  std::uint32_t clean_at_target_ = 0;
  std::uint32_t proven_rate_ = 0;
  float noise_floor_ = 0;
  float rtt_baseline_ = 0;
  float smoothed_rtt_ = 0;
  float smoothed_min_rtt_ = 0;
  float last_rtt_ = 0;
  bool delay_noise_ = false;
  std::uint32_t delay_noise_count_ = 0;
  RestorePoint restore_;
  ProbeDown probe_down_;
  std::uint8_t recovery_ = 0;
  bool under_filled_ = false;
  double last_fast_cut_ = -1e9;
  WindowSnapshot snapshot_;
};

}  // namespace quillory_core::adapt::controller
