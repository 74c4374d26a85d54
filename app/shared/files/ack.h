#pragma once

// What a receiver tells a sender about one transfer: how many chunks it
// holds, the highest, and the gaps below it.
//
//   files::Acker acker;
//   auto ack = acker.ack(id, spool.chunks(), clock.now());   // FileAck to send
//   files::missing_between(spool.chunks(), 0, chunks, 900);   // FileResend's list
//
// The lists come from walking the gaps between held indices, so their cost
// follows the chunks held and the cap, never the indices a peer names (up to
// 2^32 − 1). Plain values; one owner.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "app/shared/files/spool.h"
#include "base/rt/clock.h"
#include "core/service/data_msg.h"

namespace quillory::files {

// Missing indices one FileAck lists at most.
inline constexpr std::size_t kAckMissing = 128;

// The indices in [from, until) that `held` lacks, ascending, at most `cap`.
std::vector<std::uint32_t> missing_between(const std::map<std::uint32_t, DiskChunk>& held, std::uint32_t from,
                                           std::uint64_t until, std::size_t cap);

// The acknowledgement state of one transfer.
class Acker {
 public:
  // Records `now` as the last acknowledgement, moves the contiguous point
  // `next` over the indices held from it, and builds the FileAck: got = the
  // number held, high = the largest held (0 when none), missing = the gaps
  // from `next` below `high`, at most kAckMissing.
  quillory_core::service::wire::data::FileAck ack(std::uint32_t id, const std::map<std::uint32_t, DiskChunk>& held,
                                                  quillory_base::rt::Clock::time_point now);

  std::optional<quillory_base::rt::Clock::time_point> last() const { return last_; }
  // Every index below it is held; it never moves back.
  std::uint32_t next() const { return next_; }

 private:
  std::optional<quillory_base::rt::Clock::time_point> last_;
  std::uint32_t next_ = 0;
};

}  // namespace quillory::files
