#include "core/service/fec/recovery.h"

namespace quillory_core::service::fec {
namespace {

// Differences of at least this, modulo 2^16, point backwards.
constexpr std::uint16_t kBehind = 32768;

}  // namespace

std::optional<Repaired> RepairPackets::next() {
  if (at_ >= packets_.size()) return std::nullopt;
  return std::move(packets_[at_++]);
}

void VideoReceiveRecovery::remember_native(std::uint16_t seq, PacketBytes bytes) {
  xor_.history().push_shared(seq, bytes.share());
  rs_.history().push_shared(seq, std::move(bytes));
}

Observation VideoReceiveRecovery::observe_native(std::uint16_t seq, bool requests_enabled) {
  return observe_native_with_clock(seq, requests_enabled, quillory_base::rt::system_clock());
}

Observation VideoReceiveRecovery::observe_native_with_clock(std::uint16_t seq, bool requests_enabled,
                                                           const Clock& clock) {
  ++seen_;
  if (missing_.erase(seq) > 0) {
    lower_unrecovered();
    ++late_;
    return {};
  }
  if (!highest_) {
    highest_ = seq;
    return {};
  }
  const std::uint16_t old = *highest_;
  const std::uint16_t d = static_cast<std::uint16_t>(seq - old);
  if (d == 0) return {};
  if (d >= kBehind && static_cast<std::uint16_t>(old - seq) <= kMaxGap) return {};
  highest_ = seq;
  if (d == 1) return {};
  if (d > kMaxGap) {
    missing_.clear();
    xor_.reset();
    rs_.reset();
    return ResetSignal{};
  }
  const auto now = clock.now();
  NackList list;
  list.reserve(d - 1);
  for (std::uint16_t s = static_cast<std::uint16_t>(old + 1); s != seq; ++s) {
    missing_[s] = Missing{now, false};
    list.push_back(s);
  }
  unrecovered_ += d - 1u;
  if (!requests_enabled) return {};
  requested_ += d - 1u;
  return list;
}

std::pair<RepairPackets, float> VideoReceiveRecovery::prepare_parity(bool reed_solomon,
                                                                     std::span<const std::uint8_t> p) {
  if (reed_solomon) return {RepairPackets(rs_.on_parity(p)), rs_.ratio()};
  std::vector<Repaired> one;
  if (auto r = xor_.on_parity(p)) one.push_back(std::move(*r));
  const std::uint8_t count = xor_.last_count();
  return {RepairPackets(std::move(one)), count == 0 ? 0.0f : 1.0f / static_cast<float>(count)};
}

void VideoReceiveRecovery::complete_fec(std::uint16_t seq) {
  if (missing_.erase(seq) > 0) lower_unrecovered();
  ++repaired_;
}

std::pair<NackList, std::uint32_t> VideoReceiveRecovery::sweep(Duration give_up, Duration rerequest,
                                                               bool requests_enabled) {
  const auto now = quillory_base::rt::system_clock().now();
  return sweep_with_age(give_up, rerequest, requests_enabled, [now](const Missing& m) { return now - m.since; });
}

std::pair<NackList, std::uint32_t> VideoReceiveRecovery::sweep_with_age(
    Duration give_up, Duration rerequest, bool requests_enabled, const std::function<Duration(const Missing&)>& age) {
  NackList again;
  std::uint32_t given_up = 0;
  for (auto it = missing_.begin(); it != missing_.end();) {
    const Duration a = age(it->second);
    if (a >= give_up) {
      it = missing_.erase(it);
      ++given_up;
      continue;
    }
    if (!it->second.rerequested && a >= rerequest) {
      it->second.rerequested = true;
      again.push_back(it->first);
    }
    ++it;
  }
  if (requests_enabled) requested_ += static_cast<std::uint32_t>(again.size());
  return {std::move(again), given_up};
}

void VideoReceiveRecovery::reset_counters() {
  seen_ = unrecovered_ = requested_ = late_ = repaired_ = 0;
}

}  // namespace quillory_core::service::fec
