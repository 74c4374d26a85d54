#pragma once

// The pacing of one outgoing file transfer in fast mode: which chunk to send
// next and when. A token bucket paces bytes at a pacing rate that follows a
// bandwidth estimate taken from the receiver's acknowledgements (start-up,
// drain, then a probing gain cycle); a window bounds the new chunks not yet
// acknowledged; the chunks a FileAck lists as missing are sent again; and a
// retransmission timer sends the first unacknowledged ones again when
// acknowledgements stop.
//
//   file_send::Flow flow(chunks, clock.now());
//   for (;;) {
//     for (auto& ack : queued_acks) flow.on_ack(ack, clock.now());
//     if (flow.got() >= flow.chunks()) break;
//     auto d = flow.next(clock.now());
//     if (auto* s = std::get_if<file_send::Send>(&d)) { send(s->index); flow.sent(s->index, s->resend, clock.now()); }
//     else wait_for_ack_or(std::get<file_send::Wait>(d).duration);
//   }
//
// Pure logic on the times it is given: no I/O, no clock of its own, no
// failure results (every input, also an acknowledgement naming chunks never
// sent or beyond the file, leaves a valid state). Per-chunk state is one
// table of at most kMaxSlots entries made at creation; the other sets hold
// only chunks waiting for or having had a retransmission.
//
// Not thread-safe: owned by one transfer task.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::file_send {

using TimePoint = quillory_base::rt::Clock::time_point;
using Nanos = std::chrono::nanoseconds;

// One acknowledgement of the receiver, as queued for its transfer.
struct Ack {
  std::vector<std::uint32_t> missing;
  std::uint32_t got = 0;
  std::uint32_t high = 0;
};

// Send chunk `index` (again, when `resend`).
struct Send {
  std::uint32_t index = 0;
  bool resend = false;
  bool operator==(const Send&) const = default;
};
// Nothing may go now: ask again after `duration` or at the next acknowledgement.
struct Wait {
  Nanos duration{0};
  bool operator==(const Wait&) const = default;
};
using Decision = std::variant<Send, Wait>;

class Flow {
 public:
  // Every chunk counts as this many bytes (the last may be shorter on the wire).
  static constexpr std::uint32_t kChunkBytes = quillory_core::service::wire::data::kFastChunkBytes;
  // The bucket holds 4 ms of the pacing rate, but never less than 8 chunks.
  static constexpr double kBucketSeconds = 0.004;
  static constexpr double kBucketFloor = 8.0 * kChunkBytes;
  static constexpr double kInitialRate = 1'048'576;  // bytes/s
  static constexpr double kMinRate = 65'536;
  static constexpr double kMaxRate = 104'857'600;
  static constexpr std::uint32_t kWindowFloor = 64;  // chunks
  static constexpr std::uint32_t kMaxSlots = 65'536;
  static constexpr std::size_t kSamples = 10;
  // The window's round trip: the least RTT plus a margin, or a guess before one is measured.
  static constexpr Nanos kRttMargin = std::chrono::milliseconds(25);
  static constexpr Nanos kUnmeasuredBase = std::chrono::milliseconds(125);
  // The window's bandwidth term while no sample exists: twice 1 MiB/s.
  static constexpr double kUnmeasuredBandwidthTerm = 2.0 * 1'048'576;
  static constexpr Nanos kMinRto = std::chrono::milliseconds(200);
  static constexpr Nanos kMaxRto = std::chrono::seconds(2);
  static constexpr Nanos kFirstRto = std::chrono::milliseconds(300);
  static constexpr double kRtoBackoff = 0.5;
  // Chunks after the highest acknowledged one sent again on a timeout.
  static constexpr std::uint32_t kTimeoutChunks = 16;
  static constexpr Nanos kTimeoutWait = std::chrono::milliseconds(1);
  // A chunk resent less than 5/4 RTT + 5 ms ago is not resent for a listing.
  static constexpr Nanos kHoldOffExtra = std::chrono::milliseconds(5);
  static constexpr Nanos kUnmeasuredRtt = std::chrono::milliseconds(50);
  static constexpr Nanos kMinSampleInterval = std::chrono::milliseconds(30);
  static constexpr Nanos kMinRttWindow = std::chrono::seconds(10);
  static constexpr double kStartupGain = 2.0;
  static constexpr double kGrowth = 1.25;
  static constexpr std::uint8_t kStartupPatience = 2;  // intervals without growth before the third ends start-up
  static constexpr double kDrainGain = 0.75;
  static constexpr std::array<double, 8> kCycle{1.25, 0.75, 1, 1, 1, 1, 1, 1};
  static constexpr std::uint8_t kCycleEntry = 2;

  enum class Phase : std::uint8_t { Startup, Drain, Probing };

  Flow(std::uint32_t chunks, TimePoint now);

  // The next step; refills the bucket, may pop the resend queue or act on a
  // timeout.
  Decision next(TimePoint now);
  // The chunk the last next() chose has been queued to the session.
  void sent(std::uint32_t index, bool resend, TimePoint now);
  // One acknowledgement of the receiver.
  void on_ack(const Ack& ack, TimePoint now);

  std::uint32_t chunks() const { return chunks_; }
  // The most chunks the receiver has said it holds.
  std::uint32_t got() const { return got_; }
  // The last acknowledgement, or the creation time before the first.
  TimePoint last_ack() const { return last_ack_; }

  double pacing_rate() const { return pacing_rate_; }
  std::optional<Nanos> smoothed_rtt() const { return srtt_; }
  Phase phase() const { return phase_; }
  // The retransmission timeout now.
  Nanos rto() const;

 private:
  struct Slot {
    std::uint32_t index = std::numeric_limits<std::uint32_t>::max();  // all bits: empty
    TimePoint at{};
  };
  static constexpr Nanos kNone = Nanos::max();

  void refill(TimePoint now);
  std::uint32_t window() const;
  std::uint64_t in_flight() const;
  Wait timeout(TimePoint now);
  void queue(std::uint32_t index);
  void take_rtt(std::uint32_t high, TimePoint now);
  void sample_delivery(TimePoint now);
  void step_phase(double best);
  double best_sample() const;

  std::uint32_t chunks_;
  std::uint32_t next_new_ = 0;
  std::uint32_t got_ = 0;
  std::uint32_t high_ = 0;
  std::vector<Slot> sent_;  // first transmissions; chunk i in slot i mod size
  std::map<std::uint32_t, TimePoint> resent_at_;
  std::deque<std::uint32_t> resend_queue_;
  std::unordered_set<std::uint32_t> queued_;
  std::vector<std::uint32_t> last_missing_;
  std::optional<Nanos> srtt_;
  Nanos min_rtt_ = kNone;       // of the current 10 s window
  Nanos prev_min_rtt_ = kNone;  // of the window before
  TimePoint window_start_;
  std::deque<double> samples_;  // bytes/s, oldest first
  TimePoint sample_start_;
  std::uint32_t got_at_sample_start_ = 0;
  bool app_limited_ = false;
  Phase phase_ = Phase::Startup;
  std::uint8_t no_growth_ = 0;  // start-up: intervals without 25 % growth
  double full_bandwidth_ = 0;   // start-up: the best sample that grew
  std::uint8_t cycle_ = 0;      // probing: position in kCycle
  double pacing_rate_ = kInitialRate;
  double tokens_ = 0;
  TimePoint last_refill_;
  TimePoint last_ack_;
  TimePoint last_timeout_;
};

}  // namespace quillory::file_send
