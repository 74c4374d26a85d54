#pragma once

// A deterministic simulation of one play over a bottleneck link, for the
// controller's tests and benchmark. The host encodes frames at the
// controller's encoder rate and adds Reed-Solomon parity at the share its
// policy derives from each loss report; the link has a capacity (which may
// step), a tail-drop queue, a one-way delay, random loss and bursts
// (two-state Gilbert-Elliott); the viewer reports completed frames to the
// controller, polls it every 20 ms and ticks it every 2 s, as the play's
// session loop does.
//
//   rt::ManualClock clock;
//   link_sim::Simulator sim(clock, {.capacity_kbps = 20000, .steps = steps}, {}, params);
//   for (int i = 0; i < 60; ++i) {
//     const link_sim::WindowReport& w = sim.run_window();   // advances the clock by 2 s
//     log(w.tick.reason, w.target, w.capacity_kbps);
//   }
//
// Everything is sized at construction: running never allocates. One thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/rt/clock.h"
#include "core/adapt/controller.h"

namespace quillory_core::adapt::link_sim {

// From `at_s` seconds of simulated time on, the link carries `capacity_kbps`.
struct Step {
  double at_s = 0;
  std::uint32_t capacity_kbps = 0;
};

struct Link {
  std::uint32_t capacity_kbps = 10000;
  std::span<const Step> steps;  // in time order; must outlive the simulator
  double one_way_ms = 20;       // propagation delay of both directions
  double queue_ms = 200;        // the queue drops what would wait longer
  double random_loss = 0;       // per packet
  // Bursts: per packet, the chance that a burst begins and that one ends;
  // every packet inside a burst is lost.
  double burst_start = 0;
  double burst_end = 0.3;
  std::uint64_t seed = 1;
};

struct Stream {
  std::uint32_t fps = 60;
  std::uint32_t packet_bytes = 1200;
  double ping_interval_ms = 500;
  bool fec = true;  // the host follows the parity policy; false: no parity
};

// One 2-second window as the viewer saw it, and what the controller did.
struct WindowReport {
  double end_s = 0;
  std::uint32_t capacity_kbps = 0;  // at the end of the window
  controller::Decision tick;
  std::array<controller::Decision, 2> fast{};  // poll_fast decisions during the window
  std::size_t fast_count = 0;
  std::uint32_t target = 0;        // after the tick
  std::uint32_t encoder_rate = 0;  // the host's, after the tick
  float fec_share = 0;             // the host's parity share during the window
  // Sent during the window: data packets, those lost on the link, and those
  // still missing after parity repair.
  std::uint32_t data_sent = 0;
  std::uint32_t data_lost = 0;
  std::uint32_t data_unrecovered = 0;
};

class Simulator {
 public:
  static constexpr double kWindowMs = 2000;
  static constexpr double kPollMs = 20;
  static constexpr double kStepMs = 1;
  // Packets in flight at once, far above what a 300 ms queue at 100 Mbit/s holds.
  static constexpr std::size_t kMaxInFlight = 1 << 14;

  Simulator(quillory_base::rt::ManualClock& clock, const Link& link, const Stream& stream,
            const controller::ControllerParams& params);

  // Runs one window and ticks the controller at its end.
  const WindowReport& run_window();

  controller::Controller& controller() { return controller_; }
  double now_ms() const { return session_.now_ms(); }

 private:
  struct Packet {
    double at = 0;  // arrival at the viewer (when lost: when it would have been missed)
    std::uint32_t timestamp = 0;
    std::uint32_t bytes = 0;
    bool parity = false;
    bool lost = false;
  };

  double uniform();
  bool lose();
  std::uint32_t capacity_at(double ms) const;
  void send_frame(double at);
  void deliver_until(double ms);
  void apply(const controller::Decision& d);
  void report_window();

  quillory_base::rt::ManualClock& clock_;
  SessionClock session_;
  Link link_;
  Stream stream_;
  controller::Controller controller_;
  std::uint64_t rng_;
  bool in_burst_ = false;

  // Host.
  std::uint32_t encoder_kbps_ = 0;
  std::uint32_t parity_permille_ = 0;
  std::uint32_t clean_reports_ = 0;
  std::uint64_t frames_ = 0;
  double link_free_at_ = 0;  // when the bottleneck has sent everything queued

  // In flight, oldest first.
  std::vector<Packet> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  double last_at_ = 0;

  // Viewer.
  bool have_frame_ = false;
  std::uint32_t frame_ts_ = 0;
  double frame_last_ = 0;
  double next_ping_ = 0;
  double next_poll_ = 0;
  std::array<float, 64> rtts_{};
  std::size_t rtt_count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint32_t received_ = 0;
  std::uint32_t lost_ = 0;

  WindowReport report_;
};

}  // namespace quillory_core::adapt::link_sim
