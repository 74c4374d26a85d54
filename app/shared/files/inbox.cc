#include "app/shared/files/inbox.h"

#include <array>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/shared/events/events.h"
#include "app/shared/files/save.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/rt/sync.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory::files::receive {
namespace {

namespace data = wire::data;
using quillory_base::Overload;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::files::receive");
  return log;
}

}  // namespace

// What the Inbox and its timer share.
struct Inbox::State {
  explicit State(InboxEnv e)
      : env(std::move(e)), saves(env.saves ? *env.saves : own_saves), rx(*env.clock, env.spool, env.limits) {}

  template <class T>
  void emit(std::string_view name, const T& payload) const {
    events::emit_by(env.emit, name, payload);
  }
  void offer(wire::DataMsg m) const {
    if (env.offer) env.offer(std::move(m));
  }
  bool clipboard_seen(std::uint32_t id, std::optional<std::uint64_t> bytes) const {
    return env.clipboard_seen && env.clipboard_seen(id, bytes);
  }
  void not_saved(std::uint32_t id, std::string name) const {
    emit("file-recv",
         events::FilePayload{.peer = env.peer, .name = std::move(name), .bytes = 0, .ok = false, .xfer_id = id});
  }
  void settle(Closed closed);
  // Settles the transfers the receiver dropped before their end.
  void settle_dropped(std::vector<Closed> dropped);
  // What the receiver decided on a FileEnd: a resend request, the end, or
  // the final acknowledgement again.
  void answer_end(std::uint32_t id, EndResult ended);
  void save(Closed closed, rt::Permit permit);
  // Under mu: whether the receiver now has something due before the timer
  // looks again.
  bool due_sooner() const {
    const auto next = rx.next_due();
    return next && (!looks_at || *next < *looks_at);
  }

  const InboxEnv env;
  SaveLimiter own_saves;  // used without the env's
  SaveLimiter& saves;
  mutable std::mutex mu;  // guards rx and looks_at; a leaf lock, never held across a hook or a wait
  FileReceiver rx;
  // When the timer looks at the receiver next; none while it waits for a
  // wake or before it starts.
  std::optional<TimePoint> looks_at;
  rt::Notify wake;  // something is due sooner than the timer looks
};

namespace {

// Runs `job` on the blocking pool from a task that ends with it. Saves
// outlive the session that received them, so the task is not tied to it;
// the runtime's shutdown is what stops one that has not begun.
void run_blocking(const asio::any_io_executor& ex, std::function<void()> job) {
  auto body = [](std::function<void()> fn) -> asio::awaitable<void> { co_await rt::spawn_blocking(std::move(fn)); };
  // Left to the runtime: a save is the one thing meant to outlive the Inbox
  // and its session, and the permits it holds belong to limiters that do not
  // stop; nothing in this module lives longer than it does.
  rt::spawn(ex, body(std::move(job)), "file-save").detach();
}

std::string session_detail(const std::filesystem::path& saved, std::uint64_t bytes) {
  return fmt::format("{} \u00b7 {} B", saved.filename().string(), bytes);
}

}  // namespace

void Inbox::State::settle(Closed closed) {
  const std::uint32_t id = closed.id;
  ReceivedTransfer& t = closed.transfer;
  // A clipboard pull waiting for it takes it.
  if (auto claim = env.clipboard_claim ? env.clipboard_claim(id) : nullptr) {
    auto permit = saves.slot();
    if (!permit) {
      claim->finish(std::nullopt, 0);
      return;  // the spool goes with `closed`
    }
    std::optional<DiskChunks> spool;
    if (t.complete()) spool.emplace(std::move(t.chunks));
    const std::uint64_t bytes = t.received;
    run_blocking(env.executor, [claim = std::move(claim), spool = std::make_shared<std::optional<DiskChunks>>(
                                                              std::move(spool)),
                                bytes, permit = std::make_shared<rt::Permit>(std::move(*permit))]() mutable {
      claim->finish(std::move(*spool), bytes);
    });
    return;
  }
  // Unclaimed: saved, unless the session may not receive files.
  if (env.may_save && !env.may_save()) {
    logger()->info("file receive: a transfer the session may not save, dropped (id: {})", id);
    return;
  }
  auto permit = saves.slot();
  if (!permit) {
    not_saved(id, std::move(t.name));
    return;
  }
  save(std::move(closed), std::move(*permit));
}

void Inbox::State::settle_dropped(std::vector<Closed> dropped) {
  for (Closed& c : dropped) {
    logger()->info("file receive: a transfer dropped before its end, settling it as it is (id: {})", c.id);
    settle(std::move(c));
  }
}

void Inbox::State::answer_end(std::uint32_t id, EndResult ended) {
  std::visit(Overload{
                 [](Nothing&) {},
                 [&](Resend& r) {
                   logger()->info("file receive: chunks lost, asking again (id: {}, n: {}, round: {})", id,
                                  r.missing.size(), r.round);
                   offer(data::FileResend{.id = id, .missing = std::move(r.missing)});
                 },
                 [&](Closed& c) {
                   // The sender waits for this word when it lost the completing acknowledgement.
                   if (c.transfer.complete()) offer(final_ack(id, c.transfer.chunks_count));
                   settle(std::move(c));
                 },
                 [&](Confirm& c) { offer(std::move(c.ack)); },
             },
             ended);
}

void Inbox::State::save(Closed closed, rt::Permit permit) {
  // The job holds what it needs, not the Inbox: it may outlive it.
  auto job = [closed = std::make_shared<Closed>(std::move(closed)), permit = std::make_shared<rt::Permit>(std::move(permit)),
              env = env]() mutable {
    ReceivedTransfer& t = closed->transfer;
    std::optional<events::SavedFile> saved;
    if (t.complete()) {
      auto result = env.save_dir.empty() ? t.chunks.save(t.name, t.received)
                                         : t.chunks.save_in(env.save_dir, t.name, t.received);
      if (result) {
        saved = events::SavedFile{.path = result->path, .bytes = result->bytes};
      } else {
        logger()->warn("file receive: could not save {}: {}", t.name, result.error().text());
      }
    }
    const auto payload = events::FilePayload::from_saved(env.peer, closed->id, t.name, saved);
    events::emit_by(env.emit, "file-recv", payload);
    if (saved && env.session_sid && env.emit) {
      const events::SessionEvent note{.kind = "file", .peer = env.peer, .sid = *env.session_sid,
                                      .detail = session_detail(saved->path, saved->bytes)};
      events::emit_by(env.emit, "session", note);
    }
    closed.reset();  // the spool file goes before the permit
    permit.reset();
  };
  run_blocking(env.executor, std::move(job));
}

Inbox::Inbox(InboxEnv env) : state_(std::make_shared<State>(std::move(env))) {}

Inbox::~Inbox() = default;

std::size_t Inbox::open() const {
  std::lock_guard lock(state_->mu);
  return state_->rx.open();
}

void Inbox::on_begin(const data::FileBegin& m) {
  std::optional<Began> began;
  std::vector<Closed> dropped;
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    began = state_->rx.begin(m.id, m.name, m.size, m.chunks);
    dropped = state_->rx.take_dropped();
    wake = state_->due_sooner();
  }
  state_->settle_dropped(std::move(dropped));
  if (wake) arm_timer();
  if (!began) return;
  state_->offer(began->ack);
  const bool clipboard = state_->clipboard_seen(m.id, std::nullopt);
  if (state_->env.announce_begin && began->is_new && !clipboard) {
    state_->emit("file-begin", events::FileBeginPayload{.peer = state_->env.peer, .name = began->name, .xfer_id = m.id});
  }
}

void Inbox::on_chunk(data::FileChunk m) {
  const std::uint32_t id = m.id;
  ChunkResult got;
  std::vector<Closed> dropped;
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    got = state_->rx.chunk(id, m.index, std::move(m.data));
    dropped = state_->rx.take_dropped();
    wake = state_->due_sooner();
  }
  state_->settle_dropped(std::move(dropped));
  std::visit(Overload{
                 [&](data::FileAck& ack) {
                   state_->offer(std::move(ack));
                   progress(id);
                 },
                 [&](Accepted&) { progress(id); },
                 [](Ignored&) {},
                 [&](Failed& f) { state_->not_saved(id, std::move(f.name)); },
             },
             got);
  if (wake) arm_timer();
}

void Inbox::on_end(const data::FileEnd& m) {
  EndResult ended;
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    ended = state_->rx.end(m.id);
    wake = state_->due_sooner();
  }
  state_->answer_end(m.id, std::move(ended));
  if (wake) arm_timer();
}

void Inbox::progress(std::uint32_t id) {
  std::optional<std::uint64_t> bytes;
  {
    std::lock_guard lock(state_->mu);
    bytes = state_->rx.announced_bytes(id);
  }
  if (!bytes || state_->clipboard_seen(id, bytes)) return;
  std::optional<ProgressReport> due;
  {
    std::lock_guard lock(state_->mu);
    due = state_->rx.progress_due(id);
  }
  if (!due) return;
  state_->emit("file-progress", events::FileProgressPayload{.peer = state_->env.peer,
                                                            .name = std::move(due->name),
                                                            .received = due->received,
                                                            .total = due->total,
                                                            .xfer_id = id});
}

void Inbox::arm_timer() {
  if (timer_ || !state_->env.executor) {
    state_->wake.notify_one();
    return;
  }
  timer_ = rt::spawn(state_->env.executor, finish_overdue(state_), "file-finish");
}

asio::awaitable<void> Inbox::finish_overdue(std::shared_ptr<State> s) {
  rt::Clock& clock = *s->env.clock;
  for (;;) {
    std::optional<TimePoint> next;
    {
      std::lock_guard lock(s->mu);
      next = s->rx.next_due();
      s->looks_at = next;
    }
    if (!next) {
      co_await s->wake.notified();
      continue;
    }
    // A wake meanwhile may bring an earlier time (an owed acknowledgement).
    std::array<rt::Ready, 1> wake{rt::Ready(s->wake)};
    const auto woken = co_await rt::first_ready(wake, clock, *next);
    if (woken) continue;
    std::vector<Closed> dropped;
    std::vector<Closed> due;
    std::vector<std::pair<std::uint32_t, EndResult>> ends;
    std::vector<data::FileAck> acks;
    {
      std::lock_guard lock(s->mu);
      s->rx.sweep();
      dropped = s->rx.take_dropped();
      due = s->rx.take_finished();
      ends = s->rx.take_held_ends();
      acks = s->rx.take_owed_acks();
    }
    for (auto& ack : acks) s->offer(std::move(ack));
    s->settle_dropped(std::move(dropped));
    for (Closed& c : due) {
      logger()->info("file receive: every chunk held but no end came, settling it (id: {})", c.id);
      s->settle(std::move(c));
    }
    for (auto& [id, ended] : ends) s->answer_end(id, std::move(ended));
  }
}

}  // namespace quillory::files::receive
