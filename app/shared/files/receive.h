#pragma once

// The incoming file transfers of one session side: which chunks each holds
// (in its disk spool), what to acknowledge and ask for again, and when a
// transfer is complete, failed or abandoned.
//
//   files::receive::FileReceiver rx(clock);
//   auto began = rx.begin(id, name, size, chunks);        // began->ack to offer
//   auto got = rx.chunk(id, index, std::move(data));       // an ack, accepted, ignored or failed
//   auto ended = rx.end(id);                               // resend, nothing, confirm, or the closed transfer
//   for (auto& t : rx.take_finished()) …                   // complete, FileEnd lost: closed too
//   for (auto& t : rx.take_dropped()) …                    // idle or evicted: settled like closed ones
//
// Bounds: at most kMaxTransfers open (make_room evicts one before a new id
// is taken), 2 GiB per transfer and per receiver, kIdleLimit without
// activity drops a transfer, at most kMaxRounds resend requests in a row
// that bring no new chunk. Every list sent back is built from the gaps
// between held chunks and capped (kAckMissing, kResendMissing), whatever the
// indices a peer names.
//
// What a sender learns: a FileAck only ever comes from a transfer that has
// its FileBegin (a chunk that came before it is held, unacknowledged), so a
// `got` of every announced chunk means the file is held whole. A FileEnd
// that closes a whole transfer, or that comes for one closed whole lately,
// is answered with its final FileAck: a sender that lost the completing
// acknowledgement asks again with FileEnd, and the answer is the same.
//
// Every transfer that leaves the receiver other than whole is told once:
// end() closing it, a failed chunk, or take_dropped for one dropped idle or
// evicted that was announced or ended. A transfer that holds every chunk but
// whose FileEnd never came (the sender sends it twice; both can be lost while
// the sender, fully acknowledged, reports success) is closed by
// take_finished kFinishAfter after its last chunk, as FileEnd would have
// closed it.
//
// Not thread-safe: owned by one session's handler or loop. No operation
// blocks on disk I/O (chunks are only offered to the spool's writer), but
// dropping a transfer joins its writer, which waits for the chunk it writes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/shared/files/ack.h"
#include "app/shared/files/spool.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::files {

// The report times of the transfers of one receiver: id → (announced size,
// last report).
struct ProgressEntry {
  std::uint64_t size = 0;
  std::optional<quillory_base::rt::Clock::time_point> last;
};
using Progress = std::unordered_map<std::uint32_t, ProgressEntry>;

}  // namespace quillory::files

namespace quillory::files::receive {

namespace wire = quillory_core::service::wire;
using TimePoint = quillory_base::rt::Clock::time_point;

// Transfers one receiver keeps open; a ninth id evicts one.
inline constexpr std::size_t kMaxTransfers = 8;
// A transfer without activity this long is dropped (at the next FileBegin or
// unknown chunk, or by sweep()): its sender gave up long before.
inline constexpr std::chrono::seconds kIdleLimit{60};
// Received bytes of one transfer, and of all transfers of one receiver.
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{2} << 30;
// Acknowledgements of one transfer are at least this far apart (besides
// the first and the completing one): the sender's flow control needs a
// steady stream, not one per chunk.
inline constexpr std::chrono::milliseconds kAckInterval{25};
// FileEnds within this time of a resend request get no second request.
inline constexpr std::chrono::milliseconds kResendInterval{100};
// Resend requests in a row that bring no new chunk before the transfer is
// closed as it is. Rounds that bring chunks do not count: under heavy loss a
// large transfer needs more rounds than this, each one shorter, and a sender
// that delivers is never cut off.
inline constexpr std::uint8_t kMaxRounds = 8;
// Missing indices one FileResend lists at most.
inline constexpr std::size_t kResendMissing = 900;
// Progress reports of one transfer are at least this far apart.
inline constexpr std::chrono::milliseconds kProgressInterval{150};
// A transfer that holds every chunk is closed this long after its last
// chunk when no FileEnd has come.
inline constexpr std::chrono::seconds kFinishAfter{1};
// Ids closed or failed lately are remembered this long (and at most this
// many), so a late copy of a FileBegin, a chunk or the second FileEnd does
// not open a new transfer that is then saved twice or ends as a failure
// beside the saved file, and a sender that goes on after a failure (a full
// disk) gets no acknowledgement that keeps it going; chunks of a complete
// one are answered with its final acknowledgement, so a sender that missed
// it still finishes.
inline constexpr std::chrono::seconds kClosedMemory{60};
inline constexpr std::size_t kClosedRemembered = 64;

// Limits a test may lower.
struct Limits {
  std::uint64_t max_bytes = kMaxBytes;
};

// One incoming transfer.
struct ReceivedTransfer {
  explicit ReceivedTransfer(SpoolPlace place, TimePoint now) : chunks(std::move(place)), last_activity(now) {}

  DiskChunks chunks;
  std::string name;  // sanitized; empty until FileBegin
  bool begun = false;
  std::uint32_t chunks_count = 0;  // announced by FileBegin
  std::uint64_t size = 0;          // announced by FileBegin
  bool slow = false;               // a chunk of the 2,048-byte mode came
  TimePoint last_activity;
  std::optional<TimePoint> last_resend;
  Acker acker;
  std::uint64_t received = 0;  // the lengths of the distinct indices held
  std::uint32_t rounds = 0;    // resend requests made
  std::uint8_t fruitless = 0;  // resend requests since the last new chunk
  bool ended = false;     // a FileEnd came (one before the FileBegin keeps the transfer)
  bool end_held = false;  // a FileEnd came too soon after the last resend request
  bool ack_owed = false;  // chunks were accepted after the last acknowledgement
  std::optional<TimePoint> last_chunk;  // the last accepted chunk, or FileBegin

  // Begun and holding exactly the indices 0 to chunks_count − 1.
  bool complete() const;
};

struct Began {
  std::string name;  // sanitized
  wire::data::FileAck ack;
  bool is_new = false;  // no FileBegin for this id before
};

// chunk(): what to do after it.
// Nothing to send; a progress report may be due. `owes_ack`: this chunk is
// the first one since the last acknowledgement, whose answer waits for
// kAckInterval to pass (take_owed_acks).
struct Accepted {
  bool owes_ack = false;
};
struct Ignored {};   // nothing to send, no progress
struct Failed {      // the transfer was removed
  std::string name;
};
using ChunkResult = std::variant<wire::data::FileAck, Accepted, Ignored, Failed>;

// end(): what to do after it.
struct Nothing {};
struct Resend {
  std::vector<std::uint32_t> missing;
  std::uint32_t round = 0;  // requests made for the transfer, this one included
};
// The transfer is removed: the caller saves or reports it, and sends
// final_ack() when it is complete.
struct Closed {
  std::uint32_t id = 0;
  ReceivedTransfer transfer;
};
// The id was closed whole lately: its final acknowledgement again.
struct Confirm {
  wire::data::FileAck ack;
};
using EndResult = std::variant<Nothing, Resend, Closed, Confirm>;

// The acknowledgement of a transfer held whole: every announced chunk, none
// missing.
wire::data::FileAck final_ack(std::uint32_t id, std::uint32_t chunks);

struct ProgressReport {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // announced by FileBegin
};

class FileReceiver {
 public:
  // `clock` must outlive the receiver. Spools go to `place`.
  explicit FileReceiver(const quillory_base::rt::Clock& clock, SpoolPlace place = {}, Limits limits = {});

  // None for an id closed lately: a stale copy, nothing to send.
  std::optional<Began> begin(std::uint32_t id, std::string_view name, std::uint64_t size, std::uint32_t chunks);
  // A chunk of a transfer without its FileBegin is held but not
  // acknowledged (Accepted, owing nothing).
  ChunkResult chunk(std::uint32_t id, std::uint32_t index, std::vector<std::uint8_t> data);
  // Nothing for an unknown id, for one closed lately other than whole, for a
  // transfer without its FileBegin (kept: its announcement may still come)
  // and for a FileEnd held (take_held_ends).
  EndResult end(std::uint32_t id);
  // Complete transfers whose FileEnd is kFinishAfter overdue, removed and
  // in id order.
  std::vector<Closed> take_finished();
  // When take_finished will next have something, if ever without new input.
  std::optional<TimePoint> next_finish() const;
  // A FileEnd within kResendInterval of a resend request is held, not
  // dropped: the answer's own FileEnds come that soon after a short resend,
  // and when its chunks are lost again no later message would ask for them.
  // Held ends whose transfer is complete, or quiet (no request and no chunk)
  // for kResendInterval, answered as end() answers them now, in id order. A
  // long answer's chunks keep the held end waiting: its own FileEnds follow
  // them.
  std::vector<std::pair<std::uint32_t, EndResult>> take_held_ends();
  // When take_held_ends will next have something, if ever without new input.
  std::optional<TimePoint> next_held_end() const;
  // A chunk that comes within kAckInterval of the last acknowledgement is
  // not answered at once; when no later chunk is, the acknowledgement is
  // still owed once the interval is over. Without it a sender whose window
  // filled up in that interval would send nothing more and hear nothing
  // until its retransmission timer. The acknowledgements due now, in id
  // order.
  std::vector<wire::data::FileAck> take_owed_acks();
  // When take_owed_acks will next have something, if ever without new input.
  std::optional<TimePoint> next_owed_ack() const;

  // For a named transfer whose report is due (none yet, or kProgressInterval
  // since the last): records the report and returns it.
  std::optional<ProgressReport> progress_due(std::uint32_t id);
  // The bytes received so far of a named transfer.
  std::optional<std::uint64_t> announced_bytes(std::uint32_t id) const;

  // The housekeeping before a new id: drops idle transfers, forgets their
  // progress and makes room for `id`. What goes that was announced or ended
  // waits in take_dropped.
  void sweep();
  void make_room(std::uint32_t id);
  // When sweep will next drop a transfer, if ever without new input.
  std::optional<TimePoint> next_idle() const;
  // Transfers dropped idle or evicted since the last call, each announced or
  // ended (a stray chunk's entry goes without a word), in the order they
  // went, for the caller to settle like a closed one (saved when complete,
  // else reported). Their ids count as closed lately. Take them after every
  // begin, chunk and sweep: they hold their spools until then.
  std::vector<Closed> take_dropped();
  // The earliest of next_finish, next_held_end, next_owed_ack and next_idle.
  std::optional<TimePoint> next_due() const;

  std::size_t open() const { return transfers_.size(); }
  const ReceivedTransfer* find(std::uint32_t id) const;

 private:
  void housekeeping(std::uint32_t id);
  void sweep_except(std::optional<std::uint32_t> keep);
  Failed fail(std::uint32_t id);
  Closed close(std::uint32_t id);
  // Removes a transfer dropped by sweep or make_room; one worth a word is
  // kept for take_dropped.
  void drop(std::unordered_map<std::uint32_t, ReceivedTransfer>::iterator it);
  struct ClosedId {
    std::uint32_t id = 0;
    TimePoint at;
    std::optional<wire::data::FileAck> final_ack;  // for a complete transfer
  };
  void remember_closed(std::uint32_t id, const ReceivedTransfer& t);
  // The memory of `id` when it was closed lately (older entries go first).
  const ClosedId* closed_lately(std::uint32_t id);
  std::uint64_t total_received() const;
  ReceivedTransfer& entry(std::uint32_t id);

  const quillory_base::rt::Clock& clock_;
  SpoolPlace place_;
  Limits limits_;
  std::unordered_map<std::uint32_t, ReceivedTransfer> transfers_;
  Progress progress_;
  std::deque<ClosedId> closed_;  // oldest first
  std::vector<Closed> dropped_;  // for take_dropped
};

}  // namespace quillory::files::receive
