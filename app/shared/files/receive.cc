#include "app/shared/files/receive.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "app/shared/files/sanitize.h"

namespace quillory::files::receive {
namespace {

std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t chunks_of(std::uint64_t size, std::uint64_t chunk) { return size / chunk + (size % chunk != 0); }

// A sender whose announcements went unanswered sends 2,048-byte chunks under a
// FileBegin counted in them; when that last announcement is lost (or an older
// one arrives late), the count held is the one of the 1,191-byte mode. A chunk
// longer than 1,191 bytes can only be of the 2,048-byte mode: from then on a
// count of the smaller mode is taken as the larger one's for the announced
// size, so the transfer neither waits for indices that never come nor fails
// after its resend rounds.
void follow_slow_mode(ReceivedTransfer& t) {
  if (!t.slow || !t.begun || t.chunks_count != chunks_of(t.size, wire::data::kFastChunkBytes)) return;
  const std::uint64_t chunks = chunks_of(t.size, wire::data::kSlowChunkBytes);
  if (chunks == t.chunks_count) return;
  t.chunks_count = static_cast<std::uint32_t>(chunks);
  t.received = minus_floor(t.received, t.chunks.forget_from(t.chunks_count));
}

// The later of the last resend request and the last accepted chunk (or the
// FileBegin): what a held FileEnd waits to be quiet since.
std::optional<TimePoint> quiet_since(const ReceivedTransfer& t) {
  if (!t.last_resend) return t.last_chunk;
  if (!t.last_chunk) return t.last_resend;
  return std::max(*t.last_resend, *t.last_chunk);
}

// Worth a word when it goes: the user saw it begin, or its sender said it was done.
bool reported(const ReceivedTransfer& t) { return t.begun || t.ended; }

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

wire::data::FileAck final_ack(std::uint32_t id, std::uint32_t chunks) {
  return {.id = id, .got = chunks, .high = chunks == 0 ? 0 : chunks - 1, .missing = {}};
}

bool ReceivedTransfer::complete() const {
  const auto& held = chunks.chunks();
  if (!begun || held.size() != chunks_count) return false;
  return chunks_count == 0 || (held.begin()->first == 0 && held.rbegin()->first == chunks_count - 1);
}

FileReceiver::FileReceiver(const quillory_base::rt::Clock& clock, SpoolPlace place, Limits limits)
    : clock_(clock), place_(std::move(place)), limits_(limits) {}

const ReceivedTransfer* FileReceiver::find(std::uint32_t id) const {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : &it->second;
}

ReceivedTransfer& FileReceiver::entry(std::uint32_t id) {
  return transfers_.try_emplace(id, place_, clock_.now()).first->second;
}

void FileReceiver::drop(std::unordered_map<std::uint32_t, ReceivedTransfer>::iterator it) {
  auto node = transfers_.extract(it);
  progress_.erase(node.key());
  if (!reported(node.mapped())) return;  // its spool goes with the node
  remember_closed(node.key(), node.mapped());
  dropped_.push_back(Closed{.id = node.key(), .transfer = std::move(node.mapped())});
}

void FileReceiver::sweep() { sweep_except(std::nullopt); }

void FileReceiver::sweep_except(std::optional<std::uint32_t> keep) {
  const auto now = clock_.now();
  std::vector<std::uint32_t> idle;
  for (const auto& [id, t] : transfers_) {
    if (id != keep && now - t.last_activity >= kIdleLimit) idle.push_back(id);
  }
  std::ranges::sort(idle);
  for (std::uint32_t id : idle) drop(transfers_.find(id));
  std::erase_if(progress_, [&](const auto& kv) { return !transfers_.contains(kv.first); });
}

void FileReceiver::make_room(std::uint32_t id) {
  if (transfers_.size() < kMaxTransfers || transfers_.contains(id)) return;
  // A transfer still waiting for its FileBegin goes first, then the one idle longest.
  auto victim = std::ranges::min_element(transfers_, {}, [](const auto& kv) {
    return std::tuple(kv.second.begun, kv.second.last_activity);
  });
  drop(victim);
}

std::optional<TimePoint> FileReceiver::next_idle() const {
  std::optional<TimePoint> next;
  for (const auto& [id, t] : transfers_) next = earliest(next, t.last_activity + kIdleLimit);
  return next;
}

std::vector<Closed> FileReceiver::take_dropped() { return std::exchange(dropped_, {}); }

std::optional<TimePoint> FileReceiver::next_due() const {
  return earliest(earliest(next_finish(), next_held_end()), earliest(next_owed_ack(), next_idle()));
}

void FileReceiver::housekeeping(std::uint32_t id) {
  // The message at hand is activity of `id`: an announcement that comes
  // late revives its transfer instead of ending it.
  sweep_except(id);
  make_room(id);
}

std::uint64_t FileReceiver::total_received() const {
  std::uint64_t total = 0;
  for (const auto& [id, t] : transfers_) total += t.received;
  return total;
}

std::optional<Began> FileReceiver::begin(std::uint32_t id, std::string_view name, std::uint64_t size,
                                         std::uint32_t chunks) {
  if (closed_lately(id) != nullptr) return std::nullopt;
  housekeeping(id);
  progress_[id] = ProgressEntry{.size = size, .last = std::nullopt};
  const auto now = clock_.now();
  ReceivedTransfer& t = entry(id);
  const bool was_begun = t.begun;
  t.name = sanitize_filename(name);
  t.begun = true;
  t.chunks_count = chunks;
  t.size = size;
  t.last_activity = now;
  t.last_chunk = now;
  // Chunks that came before the FileBegin and lie past its count.
  t.received = minus_floor(t.received, t.chunks.forget_from(chunks));
  follow_slow_mode(t);
  t.ack_owed = false;
  return Began{.name = t.name, .ack = t.acker.ack(id, t.chunks.chunks(), now), .is_new = !was_begun};
}

ChunkResult FileReceiver::chunk(std::uint32_t id, std::uint32_t index, std::vector<std::uint8_t> data) {
  if (const ClosedId* closed = closed_lately(id)) {
    if (closed->final_ack) return *closed->final_ack;
    return Ignored{};
  }
  if (!transfers_.contains(id)) {
    housekeeping(id);
    entry(id);
  }
  const std::uint64_t total = total_received();
  const auto now = clock_.now();
  ReceivedTransfer& t = transfers_.at(id);
  t.last_activity = now;
  if (data.size() > wire::data::kFastChunkBytes) t.slow = true;
  follow_slow_mode(t);
  if (t.begun && index >= t.chunks_count) return Ignored{};
  // The byte limits, counting a repeat once.
  const auto held = t.chunks.chunks().find(index);
  const bool fresh = held == t.chunks.chunks().end();
  const std::uint64_t old = fresh ? 0 : held->second.length;
  const std::uint64_t received = minus_floor(t.received, old) + data.size();
  if (received > limits_.max_bytes || minus_floor(total, old) + data.size() > limits_.max_bytes) return fail(id);
  // Into the spool: a full writer queue loses only this chunk.
  if (auto put = t.chunks.insert(index, std::move(data)); !put) {
    if (put.error().retryable()) return Ignored{};
    return fail(id);
  }
  t.received = received;
  t.last_resend.reset();
  t.last_chunk = now;
  if (fresh) t.fruitless = 0;
  // Not acknowledged before its FileBegin: a count of chunks held would
  // read as the whole file to the sender of a one-chunk file whose
  // announcement was lost, and the receiver could not save it.
  if (!t.begun) return Accepted{.owes_ack = false};
  const bool all_held = t.chunks.chunks().size() >= t.chunks_count;
  const auto last_ack = t.acker.last();
  if (all_held || !last_ack || now - *last_ack >= kAckInterval) {
    t.ack_owed = false;
    return t.acker.ack(id, t.chunks.chunks(), now);
  }
  const bool first_owed = !t.ack_owed;
  t.ack_owed = true;
  return Accepted{.owes_ack = first_owed};
}

EndResult FileReceiver::end(std::uint32_t id) {
  if (const ClosedId* closed = closed_lately(id)) {
    if (closed->final_ack) return Confirm{.ack = *closed->final_ack};
    return Nothing{};
  }
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return Nothing{};
  ReceivedTransfer& t = it->second;
  t.ended = true;
  // Without its FileBegin the receiver can neither ask for what is missing
  // nor save what it holds: the sender announces again while it hears
  // nothing, and the idle limit ends the wait.
  if (!t.begun) return Nothing{};
  auto missing = missing_between(t.chunks.chunks(), 0, t.chunks_count, kResendMissing);
  if (missing.empty() || t.fruitless >= kMaxRounds) return close(id);
  const auto now = clock_.now();
  if (t.last_resend && now - *t.last_resend < kResendInterval) {
    t.end_held = true;
    return Nothing{};
  }
  t.end_held = false;
  ++t.rounds;
  ++t.fruitless;
  t.last_resend = now;
  t.last_activity = now;
  return Resend{.missing = std::move(missing), .round = t.rounds};
}

std::vector<Closed> FileReceiver::take_finished() {
  const auto now = clock_.now();
  std::vector<std::uint32_t> due;
  for (const auto& [id, t] : transfers_) {
    if (t.complete() && t.last_chunk && now - *t.last_chunk >= kFinishAfter) due.push_back(id);
  }
  std::ranges::sort(due);
  std::vector<Closed> out;
  for (std::uint32_t id : due) out.push_back(close(id));
  return out;
}

std::optional<TimePoint> FileReceiver::next_finish() const {
  std::optional<TimePoint> next;
  for (const auto& [id, t] : transfers_) {
    if (!t.complete() || !t.last_chunk) continue;
    const auto at = *t.last_chunk + kFinishAfter;
    if (!next || at < *next) next = at;
  }
  return next;
}

std::vector<std::pair<std::uint32_t, EndResult>> FileReceiver::take_held_ends() {
  const auto now = clock_.now();
  std::vector<std::uint32_t> due;
  for (const auto& [id, t] : transfers_) {
    if (!t.end_held) continue;
    const auto quiet = quiet_since(t);
    if (t.complete() || !quiet || now - *quiet >= kResendInterval) due.push_back(id);
  }
  std::ranges::sort(due);
  std::vector<std::pair<std::uint32_t, EndResult>> out;
  for (std::uint32_t id : due) out.emplace_back(id, end(id));
  return out;
}

std::optional<TimePoint> FileReceiver::next_held_end() const {
  std::optional<TimePoint> next;
  for (const auto& [id, t] : transfers_) {
    if (!t.end_held) continue;
    const auto quiet = quiet_since(t);
    const auto at = t.complete() || !quiet ? clock_.now() : *quiet + kResendInterval;
    if (!next || at < *next) next = at;
  }
  return next;
}

std::vector<wire::data::FileAck> FileReceiver::take_owed_acks() {
  const auto now = clock_.now();
  std::vector<std::uint32_t> due;
  for (const auto& [id, t] : transfers_) {
    const auto last = t.acker.last();
    if (t.ack_owed && (!last || now - *last >= kAckInterval)) due.push_back(id);
  }
  std::ranges::sort(due);
  std::vector<wire::data::FileAck> out;
  for (std::uint32_t id : due) {
    ReceivedTransfer& t = transfers_.at(id);
    t.ack_owed = false;
    out.push_back(t.acker.ack(id, t.chunks.chunks(), now));
  }
  return out;
}

std::optional<TimePoint> FileReceiver::next_owed_ack() const {
  std::optional<TimePoint> next;
  for (const auto& [id, t] : transfers_) {
    if (!t.ack_owed) continue;
    const auto last = t.acker.last();
    const auto at = last ? *last + kAckInterval : clock_.now();
    if (!next || at < *next) next = at;
  }
  return next;
}

std::optional<ProgressReport> FileReceiver::progress_due(std::uint32_t id) {
  auto t = transfers_.find(id);
  auto p = progress_.find(id);
  if (t == transfers_.end() || !t->second.begun || p == progress_.end()) return std::nullopt;
  const auto now = clock_.now();
  if (p->second.last && now - *p->second.last < kProgressInterval) return std::nullopt;
  p->second.last = now;
  return ProgressReport{.name = t->second.name, .received = t->second.received, .total = p->second.size};
}

std::optional<std::uint64_t> FileReceiver::announced_bytes(std::uint32_t id) const {
  const ReceivedTransfer* t = find(id);
  if (t == nullptr || !t->begun) return std::nullopt;
  return t->received;
}

Failed FileReceiver::fail(std::uint32_t id) {
  auto node = transfers_.extract(id);  // its spool goes with it: the writer is cancelled, the file deleted
  progress_.erase(id);
  remember_closed(id, node.mapped());
  return Failed{.name = std::move(node.mapped().name)};
}

Closed FileReceiver::close(std::uint32_t id) {
  auto node = transfers_.extract(id);
  progress_.erase(id);
  remember_closed(id, node.mapped());
  return Closed{.id = id, .transfer = std::move(node.mapped())};
}

void FileReceiver::remember_closed(std::uint32_t id, const ReceivedTransfer& t) {
  if (closed_.size() >= kClosedRemembered) closed_.pop_front();
  ClosedId c{.id = id, .at = clock_.now(), .final_ack = std::nullopt};
  if (t.complete()) c.final_ack = final_ack(id, t.chunks_count);
  closed_.push_back(std::move(c));
}

const FileReceiver::ClosedId* FileReceiver::closed_lately(std::uint32_t id) {
  const auto now = clock_.now();
  while (!closed_.empty() && now - closed_.front().at >= kClosedMemory) closed_.pop_front();
  auto it = std::ranges::find(closed_, id, &ClosedId::id);
  return it == closed_.end() ? nullptr : &*it;
}

}  // namespace quillory::files::receive
