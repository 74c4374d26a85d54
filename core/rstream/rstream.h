#pragma once

// A reliable, ordered, flow-controlled byte stream carried in the data
// messages of a peer session, which may lose, repeat or reorder them. The
// stream numbers its segments, acknowledges them cumulatively and
// selectively, resends what is lost, keeps what is in flight within the
// receiver's window (and, when asked, a congestion window), and ends with an
// ordered close that carries a reason. The terminal host, the terminal client
// and the port-forwarding engine run one per channel.
//
//   rstream::Stream s(rstream::kTerminalViewer, now);
//   if (!s.local_close() && !s.failed() && s.send_buf_len() < s.send_buf_limit()) s.write(keys);
//   s.on_segment(data.seq, rstream::RecvSeg::data(std::move(data.data)), now);   // a TermData
//   s.on_ack(ack.ack, ack.sack, ack.wnd, now);                                   // a TermAck
//   show(s.read());  …  s.consume(shown, now);          // credit back once the bytes are gone
//   for (rstream::Out& o : s.poll(now)) send(to_message(id, std::move(o)));
//   std::optional<std::uint64_t> wake = s.next_wake(now);  // sleep until then or new input
//
// A pure state machine: it never sends, sleeps or locks. Times are unsigned
// milliseconds of one monotonic clock that the owner passes in. Sequence
// numbers start at 0 in each direction, one per segment (data or close),
// compared as plain unsigned numbers. Undecodable orders from the peer are
// never errors: segments outside the window, repeated or beyond a close are
// dropped and answered by an acknowledgement at once; acknowledgements beyond
// what was sent are clamped; selective numbers not outstanding are ignored.
// After the twelfth send of a segment has timed out the stream fails, and
// from then on every call is inert.
// Thread-safety: one owner; no internal locking.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/rstream/internal/byte_queue.h"

namespace quillory_core::rstream {

using Bytes = std::vector<std::uint8_t>;

// Most data one segment carries: with the 9-byte frame header a segment fills
// 1,200 bytes, which passes every path a session takes without fragmenting.
inline constexpr std::size_t kMaxSegmentData = 1191;
// Sends of one segment before the stream gives up: with the back-off below
// that is about 28 s of silence.
inline constexpr std::uint32_t kMaxSends = 12;
// Selective numbers one acknowledgement carries.
inline constexpr std::size_t kMaxSack = 16;
// Retransmission time-out: before the first round-trip sample, and its bounds.
inline constexpr std::uint64_t kInitialRtoMs = 300;
inline constexpr std::uint64_t kMinRtoMs = 60;
inline constexpr std::uint64_t kMaxRtoMs = 3000;
// Least variation term added to the smoothed round trip.
inline constexpr std::uint64_t kRtoVarFloorMs = 10;
// An acknowledgement waits this long for more segments to cover…
inline constexpr std::uint64_t kAckDelayMs = 5;
// …but goes at once after this many.
inline constexpr std::uint32_t kAckEverySegments = 8;
// An idle stream repeats its acknowledgement (and window) this often, so a
// lost window update cannot stall the peer.
inline constexpr std::uint64_t kKeepAliveAckMs = 1000;
// Selective acknowledgements above an outstanding segment that judge it lost.
inline constexpr std::uint32_t kLossThreshold = 3;
// Least slack added to the round trip before a lost segment is resent early.
inline constexpr std::uint64_t kEarlySlackMs = 4;
// Congestion window at creation, after a time-out and its floor, in segments.
inline constexpr std::uint32_t kInitialCwnd = 32;
// Segments in flight without congestion control, whatever the window.
inline constexpr std::uint32_t kUncontrolledInFlight = 32;

// How a user creates its streams.
struct Profile {
  std::uint32_t window = 0;  // own window in segments
  bool congestion_control = false;
  std::uint64_t send_buf_limit = 0;  // most bytes the user keeps queued in send_buf
  bool ack_at_once = false;          // the opening of the stream is acknowledged at once
};
inline constexpr Profile kTerminalHost{32, false, 65536, true};
inline constexpr Profile kTerminalViewer{32, false, 65536, false};
inline constexpr Profile kForwardAccepting{512, true, 1048576, true};
inline constexpr Profile kForwardOpening{512, true, 1048576, false};

// One received segment: data, or the peer's close with its reason.
struct RecvSeg {
  struct Data {
    Bytes bytes;
    bool operator==(const Data&) const = default;
  };
  struct Close {
    std::string reason;
    bool operator==(const Close&) const = default;
  };
  std::variant<Data, Close> body;

  static RecvSeg data(Bytes bytes) { return RecvSeg{Data{std::move(bytes)}}; }
  static RecvSeg close(std::string reason) { return RecvSeg{Close{std::move(reason)}}; }
  bool is_close() const { return std::holds_alternative<Close>(body); }
  bool operator==(const RecvSeg&) const = default;
};

// One sent segment not yet acknowledged.
struct Seg {
  RecvSeg body;                  // the data, or the own close and its reason
  std::uint64_t sent_at = 0;     // last send
  std::uint64_t deadline = 0;    // resend by time-out at or after this
  std::uint64_t rto = 0;         // the time-out used for the last send
  std::uint32_t sends = 0;       // 1 after the first send
  bool sacked = false;           // reported by a selective acknowledgement
  bool marked_lost = false;      // judged lost by later selective acknowledgements
};

// What poll() gives to send, in the order produced.
struct Out {
  struct Data {
    std::uint32_t seq = 0;
    Bytes data;
    bool operator==(const Data&) const = default;
  };
  struct Ack {
    std::uint32_t ack = 0;               // the next sequence number expected in order
    std::uint32_t wnd = 0;               // free window in segments
    std::vector<std::uint32_t> sack;     // up to kMaxSack numbers held out of order, ascending
    bool operator==(const Ack&) const = default;
  };
  struct Close {
    std::uint32_t seq = 0;
    std::string reason;
    bool operator==(const Close&) const = default;
  };
  std::variant<Data, Ack, Close> item;
  bool operator==(const Out&) const = default;
};

class Stream {
 public:
  // A stream opened at `now`; with `ack_at_once` an acknowledgement is owed
  // from the start.
  Stream(std::uint32_t window, bool congestion_control, std::uint64_t send_buf_limit, bool ack_at_once,
         std::uint64_t now);
  Stream(const Profile& profile, std::uint64_t now)
      : Stream(profile.window, profile.congestion_control, profile.send_buf_limit, profile.ack_at_once, now) {}

  // Appends to send_buf. The user writes only while local_close() is none and
  // the stream has not failed, and keeps send_buf within send_buf_limit().
  void write(std::span<const std::uint8_t> bytes);
  // Takes every byte received in order so far; they count against the window
  // until given back with consume().
  Bytes read();
  // The user has disposed of `n` more bytes read (beyond what is outstanding
  // counts as all of it). Owes an acknowledgement at once when that reopens
  // a closed window or grows the free room by a quarter window over the last
  // advertised one.
  void consume(std::uint64_t n, std::uint64_t now);
  // Requests the own close with `reason`; an earlier reason stands. The close
  // segment follows the bytes still in send_buf.
  void close(std::string reason);
  // Owes an acknowledgement at once (the peer repeated its opening).
  void ack_now(std::uint64_t now);

  // One received data or close segment.
  void on_segment(std::uint32_t seq, RecvSeg seg, std::uint64_t now);
  // One received acknowledgement: `ack` cumulative, `sack` selective, `wnd`
  // the peer's free window.
  void on_ack(std::uint32_t ack, std::span<const std::uint32_t> sack, std::uint32_t wnd, std::uint64_t now);
  // Everything to send now: resends, then new segments, then an
  // acknowledgement. Nothing once failed, also when this call fails it.
  std::vector<Out> poll(std::uint64_t now);
  // When poll() next has work (never before `now`); nothing when failed, or
  // when the stream is finished and no acknowledgement is owed.
  std::optional<std::uint64_t> next_wake(std::uint64_t now) const;

  bool failed() const { return failed_; }
  const std::optional<std::string>& local_close() const { return local_close_; }
  const std::optional<std::string>& peer_close() const { return peer_close_; }
  // The peer's close delivered, the own close sent and nothing unacknowledged.
  bool is_finished() const { return peer_close_ && close_seq_ && unacked_.empty(); }
  bool all_acked() const { return unacked_.empty(); }
  std::size_t send_buf_len() const { return send_buf_.size(); }
  std::uint64_t send_buf_limit() const { return send_buf_limit_; }
  std::size_t recv_buf_len() const { return recv_buf_.size(); }
  std::uint64_t unconsumed() const { return unconsumed_; }
  // Free window in segments: window − ⌈(unconsumed + recv_buf) / kMaxSegmentData⌉, not below 0.
  std::uint32_t room() const;

  std::uint32_t window() const { return window_; }
  std::uint32_t adv_window() const { return adv_window_; }
  std::uint32_t cwnd() const { return cwnd_; }
  std::uint32_t ssthresh() const { return ssthresh_; }
  std::uint64_t rto() const { return rto_; }
  std::uint64_t srtt() const { return srtt_; }
  std::uint64_t rttvar() const { return rttvar_; }
  std::optional<std::uint64_t> ack_due() const { return ack_due_; }
  std::uint32_t next_seq() const { return next_seq_; }
  std::uint32_t send_limit() const { return send_limit_; }
  std::uint32_t recv_next() const { return recv_next_; }
  std::uint32_t acked() const { return acked_; }
  std::optional<std::uint32_t> close_seq() const { return close_seq_; }
  // Bytes of the data segments sent and not yet acknowledged.
  std::uint64_t unacked_bytes() const { return unacked_bytes_; }
  std::size_t unacked_count() const { return unacked_.size(); }
  // The unacknowledged segment `seq`, or null.
  const Seg* unacked_seg(std::uint32_t seq) const;

 private:
  bool can_send_new() const;
  bool wants_new_segment() const;
  std::uint64_t early_resend_after() const;
  void deliver_in_order();
  void take_rtt_sample(std::uint64_t sample);
  void grow_cwnd(std::uint32_t newly_acked);
  std::uint32_t reduced_cwnd() const;
  void mark_losses();
  void forget_unacked(std::map<std::uint32_t, Seg>::iterator it);
  Out resend(std::uint32_t seq, Seg& seg, std::uint64_t now);
  std::optional<Out> new_segment(std::uint64_t now);
  Out make_ack(std::uint64_t now);

  std::optional<std::uint64_t> ack_due_;
  internal::ByteQueue send_buf_;
  internal::ByteQueue recv_buf_;
  std::optional<std::string> local_close_;
  std::optional<std::string> peer_close_;
  std::optional<std::uint32_t> close_seq_;
  std::map<std::uint32_t, Seg> unacked_;
  std::uint64_t srtt_ = 0;
  std::uint64_t rttvar_ = 0;
  std::uint64_t rto_ = kInitialRtoMs;
  std::map<std::uint32_t, RecvSeg> reorder_;
  std::optional<std::uint32_t> lowest_held_close_;  // the lowest close segment in reorder_
  std::uint64_t unconsumed_ = 0;
  std::uint64_t last_ack_at_ = 0;
  std::uint64_t send_buf_limit_ = 0;
  std::uint64_t unacked_bytes_ = 0;
  std::uint32_t next_seq_ = 0;
  std::uint32_t acked_ = 0;
  std::uint32_t send_limit_ = 0;
  std::uint32_t recv_next_ = 0;
  std::uint32_t segs_since_ack_ = 0;
  std::uint32_t adv_window_ = 0;
  std::uint32_t window_ = 0;
  std::uint32_t cwnd_ = kInitialCwnd;
  std::uint32_t ssthresh_ = 0;
  std::uint32_t cwnd_acc_ = 0;
  std::uint32_t recovery_seq_ = 0;
  std::uint32_t sacked_count_ = 0;  // segments of unacked_ marked sacked
  bool failed_ = false;
  bool congestion_control_ = false;
};

}  // namespace quillory_core::rstream
