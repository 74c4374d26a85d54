#include "core/adapt/link_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/adapt/fec_policy.h"

namespace quillory_core::adapt::link_sim {
namespace {

constexpr double kRtpHz = 90000;
// The largest Reed-Solomon code block (data plus parity shards).
constexpr std::uint32_t kMaxBlock = 255;

}  // namespace

Simulator::Simulator(quillory_base::rt::ManualClock& clock, const Link& link, const Stream& stream,
                     const controller::ControllerParams& params)
    : clock_(clock),
      session_(clock),
      link_(link),
      stream_(stream),
      controller_(params),
      rng_(link.seed),
      encoder_kbps_(controller_.encoder_rate()),
      ring_(kMaxInFlight) {}

// splitmix64: the same sequence on every machine and library.
double Simulator::uniform() {
  std::uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

bool Simulator::lose() {
  if (link_.burst_start > 0) {
    if (in_burst_) {
      if (uniform() < link_.burst_end) in_burst_ = false;
    } else if (uniform() < link_.burst_start) {
      in_burst_ = true;
    }
  }
  if (in_burst_) return true;
  return link_.random_loss > 0 && uniform() < link_.random_loss;
}

std::uint32_t Simulator::capacity_at(double ms) const {
  std::uint32_t c = link_.capacity_kbps;
  for (const Step& s : link_.steps) {
    if (s.at_s * 1000 <= ms) c = s.capacity_kbps;
  }
  return std::max<std::uint32_t>(c, 1);
}

void Simulator::send_frame(double at) {
  const double capacity = capacity_at(at);
  const auto frame_bytes =
      static_cast<std::uint64_t>(static_cast<double>(encoder_kbps_) * 1000 / 8 / stream_.fps);
  const std::uint32_t size = stream_.packet_bytes;
  const auto n =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>((frame_bytes + size - 1) / size, 1, 200));
  const auto last = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      frame_bytes - std::min<std::uint64_t>(frame_bytes, std::uint64_t{size} * (n - 1)), 1, size));
  std::uint32_t m = 0;
  if (stream_.fec && parity_permille_ > 0) {
    const float ratio = static_cast<float>(parity_permille_) / 1000.0f;
    m = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil(ratio * static_cast<float>(n))), 1,
                                  kMaxBlock - n);
  }
  const auto ts = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(static_cast<double>(frames_) * kRtpHz / stream_.fps));
  std::uint32_t lost_data = 0;
  std::uint32_t lost_parity = 0;
  for (std::uint32_t i = 0; i < n + m; ++i) {
    const bool parity = i >= n;
    // Data packets are full but the last; parity shards are as long as the longest.
    const std::uint32_t bytes = i + 1 < n || (parity && n > 1) ? size : last;
    const bool dropped = link_free_at_ - at > link_.queue_ms;
    double arrive = at + link_.one_way_ms;
    if (!dropped) {
      link_free_at_ = std::max(at, link_free_at_) + bytes * 8.0 / capacity;  // bits ÷ kbps = ms
      arrive = link_free_at_ + link_.one_way_ms;
    }
    const bool lost = dropped || lose();
    if (lost) ++(parity ? lost_parity : lost_data);
    if (count_ == ring_.size()) {  // never with the sizes above; counted as lost
      if (!parity && !lost) ++lost_data;
      continue;
    }
    last_at_ = std::max(arrive, last_at_);
    ring_[(head_ + count_) % ring_.size()] = Packet{last_at_, ts, bytes, parity, lost};
    ++count_;
  }
  report_.data_sent += n;
  report_.data_lost += lost_data;
  if (lost_data + lost_parity > m) report_.data_unrecovered += lost_data;
}

void Simulator::deliver_until(double ms) {
  while (count_ > 0 && ring_[head_].at <= ms) {
    const Packet p = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (p.lost) {
      if (!p.parity) ++lost_;
      continue;
    }
    bytes_ += p.bytes;
    if (p.parity) continue;
    ++received_;
    if (have_frame_ && p.timestamp != frame_ts_) controller_.on_frame(frame_ts_, frame_last_);
    have_frame_ = true;
    frame_ts_ = p.timestamp;
    frame_last_ = p.at;
  }
}

void Simulator::apply(const controller::Decision& d) {
  if (d.rate) encoder_kbps_ = *d.rate;
}

const WindowReport& Simulator::run_window() {
  report_ = WindowReport{};
  report_.fec_share = static_cast<float>(parity_permille_) / 1000.0f;
  const double end = (std::floor(now_ms() / kWindowMs) + 1) * kWindowMs;
  while (now_ms() < end) {
    clock_.advance(std::chrono::milliseconds(1));
    const double t = now_ms();
    while (static_cast<double>(frames_) * 1000 / stream_.fps <= t) {
      send_frame(static_cast<double>(frames_) * 1000 / stream_.fps);
      ++frames_;
    }
    deliver_until(t);
    if (t >= next_ping_) {
      // The answer queues behind the media in the viewer's direction.
      const double rtt = 2 * link_.one_way_ms + std::max(link_free_at_ - t, 0.0);
      if (rtt_count_ < rtts_.size()) rtts_[rtt_count_++] = static_cast<float>(rtt);
      next_ping_ += stream_.ping_interval_ms;
    }
    if (t >= next_poll_) {
      if (auto d = controller_.poll_fast(t)) {
        apply(*d);
        if (report_.fast_count < report_.fast.size()) report_.fast[report_.fast_count++] = *d;
      }
      next_poll_ += kPollMs;
    }
  }
  report_window();
  return report_;
}

void Simulator::report_window() {
  const controller::WindowStats w{.rtt_ms = std::span<const float>(rtts_.data(), rtt_count_),
                                  .bytes = bytes_,
                                  .received = received_,
                                  .lost = lost_};
  report_.tick = controller_.tick(w);
  apply(report_.tick);

  // The host's side of the viewer's report: the parity share for what follows.
  const std::uint64_t total = std::uint64_t{received_} + lost_;
  const float loss = total == 0 ? 0.0f : static_cast<float>(lost_) / static_cast<float>(total);
  clean_reports_ = loss < fec_policy::kCleanLoss ? clean_reports_ + 1 : 0;
  if (stream_.fec) {
    const float share =
        fec_policy::parity_ratio(clean_reports_, loss, static_cast<float>(parity_permille_) / 1000.0f);
    parity_permille_ = static_cast<std::uint32_t>(std::lround(std::clamp(share, 0.0f, 65.535f) * 1000));
  }
  controller_.set_fec_share(static_cast<float>(parity_permille_) / 1000.0f);
  controller_.set_host_rate(encoder_kbps_);

  report_.end_s = now_ms() / 1000;
  report_.capacity_kbps = capacity_at(now_ms());
  report_.target = controller_.target();
  report_.encoder_rate = encoder_kbps_;
  rtt_count_ = 0;
  bytes_ = 0;
  received_ = 0;
  lost_ = 0;
}

}  // namespace quillory_core::adapt::link_sim
