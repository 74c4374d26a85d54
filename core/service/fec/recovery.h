#pragma once

// The viewer's bookkeeping of one video stream: notices gaps in the RTP
// sequence numbers and names the packets to request again, requests each a
// second time after a delay and gives up after a maximum age, feeds both
// parity decoders and turns parity packets into rebuilt packets, and keeps
// the loss counters of the viewer's statistics. It sends nothing itself.
//
//   fec::VideoReceiveRecovery rec;
//   rec.remember_native(seq, pkt.share());
//   auto o = rec.observe_native(seq, true);
//   if (auto* list = std::get_if<fec::NackList>(&o)) send_nack(*list);
//   auto [repairs, ratio] = rec.prepare_parity(kind == 4, frame.subspan(1));
//   while (auto r = repairs.next()) { deliver(*r); rec.complete_fec(r->seq); }
//   auto [again, given_up] = rec.sweep(give_up_age, rerequest_age, true);
//
// Not thread-safe: owned by the viewer's session loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/rt/clock.h"
#include "core/service/fec/rs_fec.h"
#include "core/service/fec/xor_fec.h"

namespace quillory_core::service::fec {

// Sequence numbers to ask the host for again.
using NackList = std::vector<std::uint16_t>;
// The stream jumped by more than the tracking window: everything was reset.
struct ResetSignal {
  bool operator==(const ResetSignal&) const = default;
};
// What one observed packet asks of the caller: nothing, a request, or a reset.
using Observation = std::variant<std::monostate, NackList, ResetSignal>;

// The packets one parity packet rebuilt, handed out one by one.
class RepairPackets {
 public:
  RepairPackets() = default;
  explicit RepairPackets(std::vector<Repaired> packets) : packets_(std::move(packets)) {}
  std::optional<Repaired> next();

 private:
  std::vector<Repaired> packets_;
  std::size_t at_ = 0;
};

class VideoReceiveRecovery {
 public:
  using Clock = quillory_base::rt::Clock;
  using Duration = Clock::duration;

  // Gaps up to this long are tracked and requested; a longer jump resets.
  static constexpr std::uint16_t kMaxGap = 128;

  struct Missing {
    Clock::time_point since;
    bool rerequested = false;
  };

  // Keeps a received video packet for repair: one share in each decoder's history.
  void remember_native(std::uint16_t seq, PacketBytes bytes);

  // Counts a received video packet. Returns the missing numbers before it
  // (ascending) when it opens a gap of 2 to 128 and requests are enabled, the
  // reset signal when it jumps more than 128 forward or back, otherwise
  // nothing (also for late and duplicate packets).
  Observation observe_native(std::uint16_t seq, bool requests_enabled);
  Observation observe_native_with_clock(std::uint16_t seq, bool requests_enabled, const Clock& clock);

  // Rebuilt packets of a parity packet (`p` without its kind byte) and the
  // parity ratio in use: the Reed-Solomon decoder's, or 1 / the last XOR
  // group size (0 before any). Leaves the missing records and counters alone.
  std::pair<RepairPackets, float> prepare_parity(bool reed_solomon, std::span<const std::uint8_t> p);

  // The caller delivered the rebuilt packet `seq`.
  void complete_fec(std::uint16_t seq);

  // Gives up on records at least `give_up` old and re-requests, once, those
  // at least `rerequest` old. Returns the numbers to request again and how
  // many records were given up.
  std::pair<NackList, std::uint32_t> sweep(Duration give_up, Duration rerequest, bool requests_enabled);
  std::pair<NackList, std::uint32_t> sweep_with_age(Duration give_up, Duration rerequest, bool requests_enabled,
                                                    const std::function<Duration(const Missing&)>& age);

  // Counters of the current statistics window.
  std::uint32_t seen() const { return seen_; }
  std::uint32_t unrecovered() const { return unrecovered_; }
  std::uint32_t requested() const { return requested_; }
  std::uint32_t late() const { return late_; }
  std::uint32_t repaired() const { return repaired_; }
  // Sets the five counters back to 0 (end of a statistics window).
  void reset_counters();

  std::size_t missing_count() const { return missing_.size(); }
  bool is_missing(std::uint16_t seq) const { return missing_.contains(seq); }
  std::optional<std::uint16_t> highest() const { return highest_; }
  FecDecoder& xor_decoder() { return xor_; }
  RsFecDecoder& rs_decoder() { return rs_; }

 private:
  void lower_unrecovered() {
    if (unrecovered_ > 0) --unrecovered_;
  }

  FecDecoder xor_;
  RsFecDecoder rs_;
  std::unordered_map<std::uint16_t, Missing> missing_;
  std::optional<std::uint16_t> highest_;
  std::uint32_t seen_ = 0;
  std::uint32_t unrecovered_ = 0;
  std::uint32_t requested_ = 0;
  std::uint32_t late_ = 0;
  std::uint32_t repaired_ = 0;
};

}  // namespace quillory_core::service::fec
