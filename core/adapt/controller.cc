#include "core/adapt/controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text/text.h"

namespace quillory_core::adapt::controller {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Reason texts of the decisions, as the owner logs them.
namespace reason {
constexpr std::string_view kStepDown = "target under the point's minimum → step down";
constexpr std::string_view kStepUp = "clean with headroom → step up";
constexpr std::string_view kFecChanged = "fec share changed";
constexpr std::string_view kDelayNoiseRestored =
    "delay alarms with a flat RTT and no loss — learned as noise, restored";
constexpr std::string_view kDelayNoise = "delay alarms with a flat RTT and no loss — learned as noise";
constexpr std::string_view kRecovery = "loss → recovery mode";
constexpr std::string_view kProbeDownFec = "probe down inconclusive (fec changed) — restored";
constexpr std::string_view kProbeDownKept = "sustained loss followed the rate — kept the lower rate";
constexpr std::string_view kProbeDownNoise =
    "sustained loss did not follow the rate — learned as noise, restored";
constexpr std::string_view kDelayOveruse = "delay overuse → ×0.85";
constexpr std::string_view kRttBloatSevere = "rtt bloat severe → halve";
constexpr std::string_view kRttBloat = "rtt bloat → ×0.7";
constexpr std::string_view kSevereLoss = "severe loss → halve";
constexpr std::string_view kSustainedQueued = "sustained loss with a queued link → ×0.7";
constexpr std::string_view kSustainedFlat = "sustained loss, flat link → probe down";
constexpr std::string_view kMildNoise = "steady mild loss on a flat link — learned as noise";
constexpr std::string_view kStartupProbe = "startup probe ×1.5";
constexpr std::string_view kClimb = "clean → climb toward ceiling";
constexpr std::string_view kProbeFarUnder = "clean far under the rate before the collapse → probe ×1.25";
constexpr std::string_view kProbeCeiling = "long clean stretch at ceiling → probe +10%";
constexpr std::string_view kFastOveruse = "delay overuse (fast) → ×0.85";
}  // namespace reason

// Below this a collapse drops the ceiling to the minimum.
constexpr std::uint32_t kCeilingFloorRate = 353;
// Mild loss windows in a row that are learned as noise.
constexpr std::uint32_t kMildLossWindows = 5;
// Quiet windows with delay alarms that are learned as noise.
constexpr std::uint32_t kDelayNoiseWindows = 3;
// Recovery: windows need more packets than this to count.
constexpr std::uint64_t kRecoveryPackets = 50;

void inc(std::uint32_t& v) {
  if (v != kU32Max) ++v;
}

std::uint64_t twice(std::uint32_t v) { return std::uint64_t{v} * 2; }

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && quillory_base::text::starts_with_ascii_nocase(a, b);
}

// Truncated toward zero; negative (or not a number) as 0, beyond u32 as its maximum.
std::uint32_t to_u32(float v) {
  if (!(v > 0)) return 0;
  if (v > 4294967040.0f) return kU32Max;
  return static_cast<std::uint32_t>(v);
}

// u64 cuts: S × num ÷ den with integer division.
std::uint64_t scaled(std::uint32_t s, std::uint32_t num, std::uint32_t den) {
  return std::uint64_t{s} * num / den;
}

}  // namespace

VCodec codec_from_wire(std::string_view name) {
  const std::string_view n = quillory_base::text::trim(name);
  if (ascii_equal_nocase(n, "av1")) return VCodec::Av1;
  if (ascii_equal_nocase(n, "hevc") || ascii_equal_nocase(n, "h265")) return VCodec::H265;
  return VCodec::H264;
}

Controller::Controller(const ControllerParams& params)
    : params_(params),
      ladder_(ladder::build(params.codec, params.width, params.height, params.fps, params.game)),
      manual_(!params.auto_ladder),
      max_(std::max(params.max_kbps, kMinKbps)),
      startup_count_(params.startup_ticks) {
  const std::uint32_t start = params.start_kbps == 0 ? max_ : std::clamp(params.start_kbps, kMinKbps, max_);
  if (params.auto_ladder && twice(start) < ladder_[0].kbps) {
    index_ = ladder_.first_at_most(0.85f * static_cast<float>(start));
  }
  target_ = start;
  encoder_rate_ = start;
  ceiling_ = max_;
}

std::uint32_t Controller::clamp_rate(std::uint64_t kbps) const {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(kbps, kMinKbps, max_));
}

std::uint32_t Controller::media_rate() const {
  const float share = fec_share_ > 0 ? fec_share_ : 0.0f;
  const float media = static_cast<float>(target_) * (1.0f / (1.0f + share));
  return std::max(std::min(target_, kMinKbps), to_u32(media));
}

void Controller::apply_rate(Decision* d, std::uint64_t kbps) {
  const std::uint32_t next = clamp_rate(kbps);
  since_target_ = 0;
  if (next != target_) clean_at_target_ = 0;
  target_ = next;
  const std::uint32_t media = media_rate();
  if (media != encoder_rate_) {
    encoder_rate_ = media;
    if (d != nullptr) d->rate = media;
  }
}

void Controller::punish(std::uint32_t at) {
  const bool recent_probe = since_probe_ && *since_probe_ < kRecentTicks;
  if (rate_before_collapse_ == 0 || since_collapse_ >= kRecentTicks || recent_probe)
    rate_before_collapse_ = at;
  since_collapse_ = 0;
  ceiling_ = at < kCeilingFloorRate
                 ? kMinKbps
                 : static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled(at, 85, 100), max_));
  if (recent_probe) probe_wait_ = std::min(probe_wait_ * 2, kMaxProbeWait);
  since_probe_.reset();
  climb_count_ = 0;
  clean_at_ceiling_ = 0;
  sustained_loss_count_ = 0;
  clean_ticks_ = 0;
  startup_count_ = 0;
}

void Controller::cut(Decision& d, std::uint32_t at, std::uint64_t kbps, std::string_view reason) {
  punish(at);
  apply_rate(&d, kbps);
  d.reason = reason;
}

void Controller::move_to(Decision& d, std::size_t index, std::string_view reason) {
  index_ = index;
  since_ladder_ = 0;
  clean_ticks_ = 0;
  d.point = ladder_[index_];
  if (d.reason.empty()) d.reason = reason;
}

void Controller::apply_ladder(Decision& d, bool forced) {
  if (manual_ || ladder_.size() < 2) return;
  const std::size_t i = index_;
  const std::size_t last = ladder_.size() - 1;
  const std::uint32_t p = ladder_[i].kbps;
  const std::uint32_t t = target_;
  const bool startup = startup_count_ > 0;
  bool down = false;
  if (t < p && i < last) {
    if (forced) {
      down = true;
    } else if (startup) {
      down = twice(t) < p;
    } else {
      down = since_ladder_ >= 2 || static_cast<float>(t) < 0.7f * static_cast<float>(p);
    }
  }
  if (down) {
    const std::size_t j = ladder_.first_at_most(0.85f * static_cast<float>(t));
    move_to(d, std::clamp(j, i + 1, last), reason::kStepDown);
    return;
  }
  if (i == 0) return;
  const std::size_t j = ladder_.first_at_most(0.8333333f * static_cast<float>(t));
  if (j < i && clean_ticks_ >= (startup ? 2u : 10u) && since_ladder_ >= 2) move_to(d, j, reason::kStepUp);
}

void Controller::finish(Decision& d) {
  if (!under_filled_ && startup_count_ > 0) --startup_count_;
  apply_ladder(d, false);
  const std::uint32_t media = media_rate();
  if (media != encoder_rate_) {
    encoder_rate_ = media;
    if (!d.rate) d.rate = media;
    if (d.reason.empty()) d.reason = reason::kFecChanged;
  }
}

bool Controller::host_not_following() const {
  if (since_target_ > 2 || !host_rate_) return false;
  const float host = static_cast<float>(*host_rate_);
  const float enc = static_cast<float>(encoder_rate_);
  return std::abs(host - enc) > 0.1f * enc + 50.0f;
}

void Controller::save_restore_point(float excess, float effective_loss) {
  if (excess < kQueuedRtt && effective_loss < kCleanLoss && restore_.target == 0) {
    restore_ = RestorePoint{target_, index_, ceiling_, startup_count_};
  }
}

Controller::Rtt Controller::take_rtt(std::span<const float> samples) {
  float window_min = 0;
  float sum = 0;
  std::uint32_t n = 0;
  float jitter_sum = 0;
  std::uint32_t jitter_n = 0;
  for (const float s : samples) {
    if (!std::isfinite(s) || !(s > 0)) continue;
    if (rtt_baseline_ <= 0 || rtt_baseline_ > s) rtt_baseline_ = s;
    if (last_rtt_ > 0) {
      jitter_sum += std::abs(s - last_rtt_);
      inc(jitter_n);
    }
    window_min = n == 0 ? s : std::min(window_min, s);
    sum += s;
    inc(n);
    last_rtt_ = s;
  }
  if (n >= 1) {
    const float mean = sum / static_cast<float>(n);
    smoothed_rtt_ = n == 1 && smoothed_rtt_ > 0 ? (smoothed_rtt_ + mean) / 2 : mean;
    smoothed_min_rtt_ = n == 1 && smoothed_min_rtt_ > 0 ? (smoothed_min_rtt_ + window_min) / 2 : window_min;
  }
  if (rtt_baseline_ > 0 && smoothed_min_rtt_ > rtt_baseline_) {
    rtt_baseline_ += 0.02f * (smoothed_min_rtt_ - rtt_baseline_);
  }
  Rtt out;
  if (smoothed_min_rtt_ > 0 && rtt_baseline_ > 0)
    out.excess = std::max(smoothed_min_rtt_ - rtt_baseline_, 0.0f);
  out.jitter = jitter_n > 0 ? jitter_sum / static_cast<float>(jitter_n) : 0.0f;
  return out;
}

void Controller::learn_delay_noise(Decision& d, float excess, float effective_loss, std::uint64_t total) {
  if (excess >= kBloatRtt || (total >= kLossPackets && effective_loss > kSustainedLoss)) {
    delay_noise_ = false;
    delay_noise_count_ = 0;
    restore_.target = 0;
    return;
  }
  if (trend_.state() == DelayState::Normal || delay_noise_) return;
  if (excess >= kQueuedRtt || effective_loss >= kCleanLoss) {
    delay_noise_count_ = 0;
    restore_.target = 0;
    return;
  }
  inc(delay_noise_count_);
  if (delay_noise_count_ < kDelayNoiseWindows) return;
  delay_noise_ = true;
  const RestorePoint saved = restore_;
  restore_ = RestorePoint{};
  delay_noise_count_ = 0;
  if (saved.target <= target_) {
    d.reason = reason::kDelayNoise;
    return;
  }
  ceiling_ = std::min(std::max({saved.ceiling, ceiling_, saved.target}), max_);
  startup_count_ = std::max(startup_count_, saved.startup);
  apply_rate(&d, saved.target);
  const std::size_t back = std::min(saved.index, ladder_.size() - 1);
  if (!manual_ && back < index_) {
    index_ = back;
    since_ladder_ = 0;
    clean_ticks_ = 0;
    d.point = ladder_[index_];
  }
  d.reason = reason::kDelayNoiseRestored;
}

void Controller::raise_recovery(Decision& d, float loss, std::uint64_t total) {
  if (total <= kRecoveryPackets) {
    recovery_loss_count_ = 0;
    return;
  }
  if (loss > kCleanLoss) {
    inc(recovery_loss_count_);
  } else {
    recovery_loss_count_ = 0;
  }
  if ((loss > kSustainedLoss || recovery_loss_count_ >= 2) && recovery_ == 0) {
    // Capped below kNoRecoveryChange, which would read as "no change".
    recovery_ =
        static_cast<std::uint8_t>(std::min<unsigned>(params_.recovery_base + 1u, kNoRecoveryChange - 1u));
    d.recovery = recovery_;
    d.reason = reason::kRecovery;
  }
}

void Controller::follow_probe_down(Decision& d, float loss) {
  ProbeDown& pd = probe_down_;
  pd.pending = false;
  inc(pd.windows);
  if (pd.windows < 2) {
    pd.pending = true;
    pd.windows = 1;
    pd.loss_sum = loss;
    return;
  }
  if (std::abs(fec_share_ - pd.fec_share) > 0.000001f) {
    apply_rate(&d, pd.rate_before);
    d.reason = reason::kProbeDownFec;
    return;
  }
  const float avg = (pd.loss_sum + loss) / 2;
  if (0.6f * pd.loss_at_probe >= avg) {
    punish(pd.rate_before);
    d.reason = reason::kProbeDownKept;
    return;
  }
  noise_floor_ = std::max(noise_floor_, avg);
  apply_rate(&d, pd.rate_before);
  d.reason = reason::kProbeDownNoise;
}

Decision Controller::tick(const WindowStats& w) {
  Decision d;
  inc(since_target_);
  inc(since_collapse_);
  inc(since_ladder_);
  if (since_probe_) inc(*since_probe_);

  const Rtt rtt = take_rtt(w.rtt_ms);

  const std::uint64_t total = std::uint64_t{w.received} + w.lost;
  const float loss = total == 0 ? 0.0f : static_cast<float>(w.lost) / static_cast<float>(total);
  if (loss < noise_floor_) noise_floor_ = loss;
  const float effective = std::max(loss - noise_floor_, 0.0f);

  // bytes × 8 ÷ 1000 ÷ 2 s is the window's kbps; under-filled below half the target.
  under_filled_ = w.bytes > 0 && static_cast<double>(w.bytes) * 8 / 1000 * 0.5 < target_ * 0.5;

  learn_delay_noise(d, rtt.excess, effective, total);
  const DelayState k = delay_noise_ ? DelayState::Normal : trend_.state();

  snapshot_ = WindowSnapshot{
      loss, effective, smoothed_rtt_, rtt.excess, rtt.jitter, static_cast<float>(trend_.modified_trend()), k};
  const std::uint32_t clean_at_target = clean_at_target_;
  clean_at_target_ = 0;

  raise_recovery(d, loss, total);

  if (probe_down_.pending) {
    follow_probe_down(d, loss);
    finish(d);
    return d;
  }
  if (host_not_following()) {
    climb_count_ = 0;
    finish(d);
    return d;
  }
  decide(d, w, loss, effective, total, clean_at_target);
  finish(d);
  return d;
}

void Controller::decide(Decision& d, const WindowStats& w, float loss, float effective, std::uint64_t total,
                        std::uint32_t clean_at_target) {
  const std::uint32_t s = target_;
  const DelayState k = snapshot_.delay;
  const float excess = snapshot_.excess_rtt;
  const bool last_high =
      last_rtt_ > 0 && rtt_baseline_ > 0 && last_rtt_ - rtt_baseline_ >= kQueuedRtt;  // last-sample excess
  const bool draining = k == DelayState::Underuse || (excess >= kQueuedRtt && !last_high);
  const bool queued = k != DelayState::Underuse && ((excess >= kQueuedRtt && last_high) ||
                                                    (excess < kQueuedRtt && k == DelayState::Overuse));
  const bool may_cut = s >= kMinKbps + 1 && since_target_ >= 1;

  if (k == DelayState::Overuse && may_cut) {
    save_restore_point(excess, effective);
    cut(d, s, std::max<std::uint64_t>(kMinKbps, std::min<std::uint64_t>(scaled(s, 85, 100), max_)),
        reason::kDelayOveruse);
    return;
  }
  if (excess >= kBloatRtt && !draining && may_cut) {
    if (excess >= kSevereBloatRtt) {
      cut(d, s, s < 600 ? kMinKbps : std::min<std::uint64_t>(s / 2, max_), reason::kRttBloatSevere);
    } else {
      cut(d, s, s < 429 ? kMinKbps : std::min<std::uint64_t>(scaled(s, 7, 10), max_), reason::kRttBloat);
    }
    return;
  }
  if (total >= kLossPackets && s >= kMinKbps + 1 && loss > kSevereLoss) {
    cut(d, s, s < 600 ? kMinKbps : std::min<std::uint64_t>(s / 2, max_), reason::kSevereLoss);
    return;
  }
  if (total >= kLossPackets && effective > kSustainedLoss) {
    inc(sustained_loss_count_);
    climb_count_ = 0;
    clean_at_ceiling_ = 0;
    clean_ticks_ = 0;
    if (sustained_loss_count_ >= 2 && since_target_ >= 3 && s >= kMinKbps + 1) {
      if (queued) {
        cut(d, s, scaled(s, 7, 10), reason::kSustainedQueued);
      } else {
        sustained_loss_count_ = 0;
        probe_down_ = ProbeDown{true, s, loss, 0, 0, fec_share_};
        apply_rate(&d, scaled(s, 4, 5));
        d.reason = reason::kSustainedFlat;
      }
    }
    return;
  }
  const bool clean = total > 0 && effective < kCleanLoss && k != DelayState::Underuse && !queued;
  if (!clean) {
    sustained_loss_count_ = 0;
    climb_count_ = 0;
    clean_at_ceiling_ = 0;
    if (k != DelayState::Underuse && total >= kLossPackets && effective > 0 && effective <= kSustainedLoss &&
        !queued) {
      inc(mild_loss_count_);
      if (mild_loss_count_ >= kMildLossWindows) {
        mild_loss_count_ = 0;
        noise_floor_ = std::max(noise_floor_, loss);
        d.reason = reason::kMildNoise;
      }
    } else {
      mild_loss_count_ = 0;
    }
    return;
  }
  if (w.bytes > 0 && !under_filled_) {
    clean_at_target_ = clean_at_target == kU32Max ? kU32Max : clean_at_target + 1;
    if (clean_at_target_ >= kProvenTicks) proven_rate_ = std::max(proven_rate_, s);
  }
  sustained_loss_count_ = 0;
  mild_loss_count_ = 0;
  if (since_probe_ && *since_probe_ >= 10) {
    since_probe_.reset();
    probe_wait_ = std::max(probe_wait_ / 2, kMinProbeWait);
  }
  inc(clean_ticks_);
  if (!under_filled_) climb(d);
}

void Controller::climb(Decision& d) {
  const std::uint32_t s = target_;
  const bool far_under = rate_before_collapse_ >= twice(s);
  const bool startup = startup_count_ > 0;
  if (s < ceiling_) {
    clean_at_ceiling_ = 0;
    inc(climb_count_);
    if (startup || climb_count_ >= (far_under ? 3u : 10u)) {
      climb_count_ = 0;
      const double f = startup ? 1.5 : 1.25;
      const double next = std::min(static_cast<double>(s) * f, static_cast<double>(ceiling_));
      apply_rate(&d, static_cast<std::uint64_t>(next));
      d.reason = startup ? reason::kStartupProbe : reason::kClimb;
    }
    return;
  }
  climb_count_ = 0;
  inc(clean_at_ceiling_);
  if (clean_at_ceiling_ >= (far_under ? 5u : probe_wait_) && ceiling_ < max_) {
    const std::uint32_t p = far_under ? 125 : 110;
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled(s, p, 100), max_));
    ceiling_ = std::max(ceiling_, next);
    clean_at_ceiling_ = 0;
    since_probe_ = 0;
    apply_rate(&d, std::uint64_t{s} * p < 30000 ? kMinKbps : next);
    d.reason = far_under ? reason::kProbeFarUnder : reason::kProbeCeiling;
  }
}

std::optional<Decision> Controller::poll_fast(double now) {
  if (!std::isfinite(now) || delay_noise_ || host_not_following()) return std::nullopt;
  if (trend_.state() != DelayState::Overuse) return std::nullopt;
  const std::optional<double> start = trend_.overuse_start();
  if (!start || std::max(now - *start, 0.0) < kFastOveruseMs) return std::nullopt;
  if (now - last_fast_cut_ < kFastCutSpacingMs || target_ < kMinKbps + 1) return std::nullopt;
  last_fast_cut_ = now;
  save_restore_point(snapshot_.excess_rtt, snapshot_.effective_loss);
  Decision d;
  const std::uint32_t s = target_;
  cut(d, s, std::max<std::uint64_t>(kMinKbps, std::min<std::uint64_t>(scaled(s, 85, 100), max_)),
      reason::kFastOveruse);
  apply_ladder(d, true);
  return d;
}

DelayState Controller::on_frame(std::uint32_t rtp_timestamp, double arrival_ms) {
  return trend_.on_frame(rtp_timestamp, arrival_ms);
}

void Controller::set_target(std::uint32_t kbps) { apply_rate(nullptr, kbps); }

void Controller::set_manual_point(bool manual) {
  manual_ = manual;
  if (manual) return;
  index_ = ladder_.first_at_most(0.85f * static_cast<float>(target_));
  since_ladder_ = 0;
}

void Controller::set_host_rate(std::uint32_t kbps) {
  if (kbps == 0) {
    host_rate_.reset();
  } else {
    host_rate_ = kbps;
  }
}

void Controller::set_fec_share(float share) {
  const float next = share > 0 ? share : 0.0f;
  if (std::abs(next - fec_share_) > 0.001f) fec_share_ = next;
}

void Controller::reset_delay() {
  trend_.reset();
  clean_at_target_ = 0;
}

}  // namespace quillory_core::adapt::controller
