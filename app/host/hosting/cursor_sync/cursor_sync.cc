#include "app/host/hosting/cursor_sync/cursor_sync.h"

#include <algorithm>
#include <cmath>

namespace quillory::host::cursor_sync {

namespace {

// Drops the instants not later than `now`; true when one was dropped.
bool drop_due(std::vector<Instant>& list, Instant now) {
  const auto before = list.size();
  std::erase_if(list, [now](Instant t) { return t <= now; });
  return list.size() != before;
}

}  // namespace

void CursorPosition::publish(DataTx& tx, std::optional<std::pair<float, float>> position, Instant now) {
  bool send = !published_ || last_.has_value() != position.has_value();
  if (!send && position) {
    send = std::fabs(position->first - last_->first) > kMoveEpsilon ||
           std::fabs(position->second - last_->second) > kMoveEpsilon;
  }
  if (!send) send = !at_ || now - *at_ >= kPositionKeepAlive;
  if (!send) return;
  wire::DataMsg msg = position ? wire::DataMsg(wire::data::CursorPos{.x = position->first, .y = position->second})
                               : wire::DataMsg(wire::data::CursorHidden{});
  if (!tx.try_send(std::move(msg))) return;  // compared against the older state next time
  published_ = true;
  last_ = position;
  at_ = now;
}

bool ShapeSync::due_encode(Instant now, std::uint64_t serial) {
  bool due = missing_ || !last_encode_ || now - *last_encode_ >= kReencodeEvery;
  if (serial_ != serial) {
    serial_ = serial;
    reencode_.clear();
    for (auto d : kReencodeAfter) reencode_.push_back(now + d);
    due = true;
  } else if (drop_due(reencode_, now)) {
    due = true;
  }
  return due;
}

void ShapeSync::stored(std::optional<wire::data::CursorShape> made, Instant now) {
  if (!made) {
    missing_ = true;
    return;
  }
  missing_ = false;
  if (shape_ && *shape_ == *made) return;
  shape_ = std::move(made);
  pending_ = true;
  resend_.clear();
  for (auto d : kResendAfter) resend_.push_back(now + d);
}

void ShapeSync::send(DataTx& tx, Instant now) {
  const bool repeat = drop_due(resend_, now);
  const bool due = repeat || !last_send_ || now - *last_send_ >= kShapeKeepAlive || pending_;
  if (!due || !shape_) return;
  if (tx.try_send(wire::DataMsg(*shape_))) {
    pending_ = false;
    last_send_ = now;
  } else {
    pending_ = true;
  }
}

}  // namespace quillory::host::cursor_sync
