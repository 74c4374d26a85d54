#include "core/rstream/rstream.h"

#include <algorithm>
#include <limits>

namespace quillory_core::rstream {

namespace {

constexpr std::uint32_t kMaxSeq = std::numeric_limits<std::uint32_t>::max();

// How many segments the bytes held for the user take up, rounded up.
std::uint64_t segments_for(std::uint64_t bytes) { return (bytes + kMaxSegmentData - 1) / kMaxSegmentData; }

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

std::uint64_t data_len(const RecvSeg& body) {
  const auto* data = std::get_if<RecvSeg::Data>(&body.body);
  return data != nullptr ? data->bytes.size() : 0;
}

}  // namespace

Stream::Stream(std::uint32_t window, bool congestion_control, std::uint64_t send_buf_limit, bool ack_at_once,
               std::uint64_t now)
    : last_ack_at_(now),
      send_buf_limit_(send_buf_limit),
      send_limit_(window),
      adv_window_(window),
      window_(window),
      ssthresh_(window),
      congestion_control_(congestion_control) {
  if (ack_at_once) ack_due_ = now;
}

void Stream::write(std::span<const std::uint8_t> bytes) { send_buf_.append(bytes); }

Bytes Stream::read() {
  Bytes out = recv_buf_.take_all();
  unconsumed_ += out.size();
  return out;
}

std::uint32_t Stream::room() const {
  const std::uint64_t used = segments_for(unconsumed_ + recv_buf_.size());
  return used >= window_ ? 0 : static_cast<std::uint32_t>(window_ - used);
}

void Stream::consume(std::uint64_t n, std::uint64_t now) {
  unconsumed_ = n >= unconsumed_ ? 0 : unconsumed_ - n;
  const std::uint32_t free = room();
  if ((adv_window_ == 0 && free > 0) || free >= static_cast<std::uint64_t>(adv_window_) + window_ / 4) ack_due_ = now;
}

void Stream::close(std::string reason) {
  if (!local_close_) local_close_ = std::move(reason);
}

void Stream::ack_now(std::uint64_t now) { ack_due_ = now; }

const Seg* Stream::unacked_seg(std::uint32_t seq) const {
  const auto it = unacked_.find(seq);
  return it == unacked_.end() ? nullptr : &it->second;
}

// Receiving ------------------------------------------------------------------

void Stream::on_segment(std::uint32_t seq, RecvSeg seg, std::uint64_t now) {
  if (failed_) return;
  // Refusals, each answered by an acknowledgement at once: beyond a close
  // already held, after the peer's close, a repeat, outside the window.
  const bool beyond_close = lowest_held_close_ && seq > *lowest_held_close_;
  if (beyond_close || peer_close_ || seq < recv_next_ || seq - recv_next_ >= room()) {
    ack_due_ = now;
    return;
  }
  if (!reorder_.contains(seq)) {  // the first copy stays
    if (seg.is_close() && (!lowest_held_close_ || seq < *lowest_held_close_)) lowest_held_close_ = seq;
    reorder_.emplace(seq, std::move(seg));
  }
  deliver_in_order();
  ++segs_since_ack_;
  if (segs_since_ack_ >= kAckEverySegments || !reorder_.empty() || peer_close_) {
    ack_due_ = now;
  } else if (!ack_due_) {
    ack_due_ = now + kAckDelayMs;
  }
}

void Stream::deliver_in_order() {
  // Every held number is at or beyond recv_next_, so the lowest is the candidate.
  while (!reorder_.empty() && reorder_.begin()->first == recv_next_) {
    auto node = reorder_.extract(reorder_.begin());
    ++recv_next_;
    if (auto* data = std::get_if<RecvSeg::Data>(&node.mapped().body)) {
      recv_buf_.append(std::move(data->bytes));
      continue;
    }
    peer_close_ = std::move(std::get<RecvSeg::Close>(node.mapped().body).reason);
    if (!local_close_) local_close_ = std::string();  // answer with the own close
    lowest_held_close_.reset();
    for (const auto& [held, body] : reorder_) {
      if (body.is_close()) {
        lowest_held_close_ = held;
        break;
      }
    }
    return;  // nothing beyond a close is delivered
  }
}

// Acknowledgements -----------------------------------------------------------

void Stream::on_ack(std::uint32_t ack, std::span<const std::uint32_t> sack, std::uint32_t wnd, std::uint64_t now) {
  if (failed_) return;
  ack = std::min(ack, next_seq_);
  if (ack >= acked_) {
    acked_ = ack;
    const std::uint64_t limit = static_cast<std::uint64_t>(ack) + std::min(window_, wnd);
    send_limit_ = limit > kMaxSeq ? kMaxSeq : static_cast<std::uint32_t>(limit);
  }
  std::optional<std::uint64_t> sample;
  std::uint32_t newly_acked = 0;
  while (!unacked_.empty() && unacked_.begin()->first < ack) {
    const auto it = unacked_.begin();
    if (!it->second.sacked) {
      ++newly_acked;
      if (it->second.sends == 1) sample = age(now, it->second.sent_at);
    }
    forget_unacked(it);
  }
  for (const std::uint32_t number : sack) {
    const auto it = unacked_.find(number);
    if (it == unacked_.end() || it->second.sacked) continue;
    it->second.sacked = true;
    ++sacked_count_;
    ++newly_acked;
    if (it->second.sends == 1) sample = age(now, it->second.sent_at);
  }
  if (sample) take_rtt_sample(*sample);
  if (congestion_control_ && newly_acked > 0) grow_cwnd(newly_acked);
  mark_losses();
}

void Stream::forget_unacked(std::map<std::uint32_t, Seg>::iterator it) {
  if (it->second.sacked) --sacked_count_;
  unacked_bytes_ -= data_len(it->second.body);
  unacked_.erase(it);
}

void Stream::take_rtt_sample(std::uint64_t s) {
  if (srtt_ == 0) {
    srtt_ = std::max<std::uint64_t>(s, 1);
    rttvar_ = s / 2;
  } else {
    const std::uint64_t diff = srtt_ > s ? srtt_ - s : s - srtt_;
    rttvar_ = (3 * rttvar_ + diff) / 4;
    srtt_ = (7 * srtt_ + s) / 8;
  }
  rto_ = std::min(std::max(srtt_ + std::max(4 * rttvar_, kRtoVarFloorMs), kMinRtoMs), kMaxRtoMs);
}

void Stream::grow_cwnd(std::uint32_t newly_acked) {
  if (cwnd_ < ssthresh_) {  // slow start
    cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{cwnd_} + newly_acked, window_));
    return;
  }
  cwnd_acc_ += newly_acked;
  while (cwnd_ > 0 && cwnd_acc_ >= cwnd_) {
    cwnd_acc_ -= cwnd_;
    cwnd_ = std::min(cwnd_ + 1, window_);
  }
}

std::uint32_t Stream::reduced_cwnd() const { return cwnd_ < ssthresh_ ? cwnd_ / 2 : cwnd_ * 7 / 10; }

void Stream::mark_losses() {
  // From the top down, counting the selectively acknowledged segments above.
  std::uint32_t sacked_above = 0;
  std::optional<std::uint32_t> lowest_marked;
  for (auto it = unacked_.rbegin(); it != unacked_.rend(); ++it) {
    Seg& seg = it->second;
    if (seg.sacked) {
      ++sacked_above;
    } else if (!seg.marked_lost && sacked_above >= kLossThreshold) {
      seg.marked_lost = true;
      lowest_marked = it->first;
    }
  }
  if (!lowest_marked || !congestion_control_) return;
  if (*lowest_marked >= recovery_seq_) {  // once per recovery episode
    ssthresh_ = cwnd_ = std::max(reduced_cwnd(), kInitialCwnd);
    recovery_seq_ = next_seq_;
  }
  cwnd_acc_ = 0;
}

// Sending --------------------------------------------------------------------

std::uint64_t Stream::early_resend_after() const {
  const std::uint64_t base = srtt_ != 0 ? srtt_ : rto_;
  return base + std::max(base / 4, kEarlySlackMs);
}

bool Stream::can_send_new() const {
  if (next_seq_ >= send_limit_) return false;
  if (!congestion_control_) return unacked_.size() < kUncontrolledInFlight;
  const std::size_t in_flight = unacked_.size() - sacked_count_;
  return in_flight < std::min(window_, cwnd_) && unacked_.size() < window_;
}

bool Stream::wants_new_segment() const { return !send_buf_.empty() || (local_close_ && !close_seq_); }

Out Stream::resend(std::uint32_t seq, Seg& seg, std::uint64_t now) {
  ++seg.sends;
  seg.marked_lost = false;
  seg.sent_at = now;
  seg.rto = rto_;
  seg.deadline = now + rto_;
  if (const auto* data = std::get_if<RecvSeg::Data>(&seg.body.body)) return Out{Out::Data{seq, data->bytes}};
  return Out{Out::Close{seq, std::get<RecvSeg::Close>(seg.body.body).reason}};
}

std::optional<Out> Stream::new_segment(std::uint64_t now) {
  const std::uint32_t seq = next_seq_;
  Seg seg;
  std::optional<Out> out;
  if (!send_buf_.empty()) {
    Bytes data = send_buf_.take(kMaxSegmentData);
    unacked_bytes_ += data.size();
    out.emplace(Out{Out::Data{seq, data}});
    seg.body = RecvSeg::data(std::move(data));
  } else if (local_close_ && !close_seq_) {
    close_seq_ = seq;
    out.emplace(Out{Out::Close{seq, *local_close_}});
    seg.body = RecvSeg::close(*local_close_);
  } else {
    return std::nullopt;
  }
  ++next_seq_;
  seg.sent_at = now;
  seg.rto = rto_;
  seg.deadline = now + rto_;
  seg.sends = 1;
  unacked_.emplace(seq, std::move(seg));
  return out;
}

Out Stream::make_ack(std::uint64_t now) {
  Out::Ack ack{recv_next_, room(), {}};
  for (auto it = reorder_.begin(); it != reorder_.end() && ack.sack.size() < kMaxSack; ++it)
    ack.sack.push_back(it->first);
  ack_due_.reset();
  segs_since_ack_ = 0;
  last_ack_at_ = now;
  adv_window_ = ack.wnd;
  return Out{std::move(ack)};
}

std::vector<Out> Stream::poll(std::uint64_t now) {
  if (failed_) return {};
  std::vector<Out> out;
  // Resends, by time-out or early for segments judged lost.
  const std::uint64_t early = early_resend_after();
  std::optional<std::uint32_t> first_timed_out;
  for (auto& [seq, seg] : unacked_) {
    if (seg.sacked) continue;
    const bool timed_out = now >= seg.deadline;
    const bool early_due = seg.marked_lost && now >= seg.sent_at + early;
    if (!timed_out && !early_due) continue;
    if (seg.sends >= kMaxSends) {
      failed_ = true;
      return {};
    }
    if (timed_out) {
      rto_ = std::max(rto_, std::min(2 * seg.rto, kMaxRtoMs));
      if (!first_timed_out) first_timed_out = seq;
    }
    out.push_back(resend(seq, seg, now));
  }
  if (first_timed_out && congestion_control_ && *first_timed_out >= recovery_seq_) {
    ssthresh_ = std::max(reduced_cwnd(), kInitialCwnd);
    cwnd_ = kInitialCwnd;
    recovery_seq_ = next_seq_;
    cwnd_acc_ = 0;
  }
  // New segments while the windows allow.
  while (can_send_new()) {
    auto seg = new_segment(now);
    if (!seg) break;
    out.push_back(std::move(*seg));
  }
  // The acknowledgement: when owed, or as the keep-alive of a stream still open.
  const bool owed = ack_due_ && *ack_due_ <= now;
  if (owed || (!is_finished() && now >= last_ack_at_ + kKeepAliveAckMs)) out.push_back(make_ack(now));
  return out;
}

std::optional<std::uint64_t> Stream::next_wake(std::uint64_t now) const {
  if (failed_) return std::nullopt;
  std::optional<std::uint64_t> best;
  auto consider = [&](std::uint64_t t) {
    if (!best || t < *best) best = t;
  };
  const std::uint64_t early = early_resend_after();
  for (const auto& [seq, seg] : unacked_) {
    if (seg.sacked) continue;
    consider(seg.deadline);
    if (seg.marked_lost) consider(seg.sent_at + early);
  }
  if (can_send_new() && wants_new_segment()) consider(now);
  if (ack_due_) consider(*ack_due_);
  if (!is_finished()) consider(last_ack_at_ + kKeepAliveAckMs);
  if (!best) return std::nullopt;
  return std::max(*best, now);
}

}  // namespace quillory_core::rstream
