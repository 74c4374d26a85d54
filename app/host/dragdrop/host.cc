#include "app/host/dragdrop/host.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/shared/dragdrop/internal/log.h"
#include "app/shared/dragdrop/x11.h"
#include "app/shared/dragdrop/x11/drag.h"
#include "app/shared/dragdrop/x11/drop.h"
#include "app/shared/events/events.h"
#include "base/json/json.h"
#include "base/overload.h"
#include "base/rt/rt.h"
#include "base/rt/runtime.h"
#include "base/rt/shared_task_set.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory::dragdrop {

std::vector<std::string> host_features() {
  if (!x11::x11_session()) return {};
  return {"drop", "drag-out"};
}

}  // namespace quillory::dragdrop

namespace quillory::dragdrop::host {

namespace {

namespace data = wire::data;
namespace ev = wire::event;
namespace ch = clipboard::host;
namespace pull = clipboard::pull;
using internal::logger;
using Result = std::expected<std::string, std::string>;

// Never waits: a full or closed channel drops the answer.
void refuse(Ctx& ctx, std::uint32_t clip, std::string_view error) {
  auto out = ctx.tx;
  (void)out.try_send(wire::DataMsg(data::ClipDone{.clip = clip, .ok = false, .error = std::string(error)}));
}

// Runs `job` on the blocking pool; its exception becomes kTaskFailed.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(F job) {
  return pull::blocking(std::move(job), logger(), "drag: a background task failed");
}

asio::awaitable<void> remove_folder(fs::path path) {
  auto job = [path = std::move(path)]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(path, ec);
    return {};
  };
  (void)co_await blocking(std::move(job));
}

// The drop task: receive, answer, forget the id after kForget.
asio::awaitable<void> on_drop(std::shared_ptr<Ctx> ctx, std::uint32_t clip, double x, double y,
                              std::uint32_t count, std::uint64_t total) {
  auto result = co_await receive_drop(ctx, clip, x, y, count, total);
  {
    std::lock_guard lock(ctx->pastes->mu);
    if (ctx->pastes->current == clip) ctx->pastes->current.reset();
  }
  data::ClipDone done{.clip = clip, .ok = result.has_value(), .error = {}};
  if (!result) {
    ctx->drop_failed.info(ctx->place.clock->now(), "drag: a drop from the client failed (clip: {}, e: {})", clip,
                          result.error());
    done.error = std::move(result.error());
  } else {
    events::emit_by(ctx->app.emit, "session",
                    events::SessionEvent{.kind = "drop", .peer = ctx->peer, .sid = ctx->sid, .detail = *result});
  }
  (void)co_await ctx->tx.send(wire::DataMsg(std::move(done)));
  co_await rt::sleep_for(*ctx->place.clock, ch::kForget);
  std::lock_guard lock(ctx->pastes->mu);
  ctx->pastes->seen.erase(clip);
}

void on_drop_files(const std::shared_ptr<Ctx>& ctx, rt::SharedTaskSet& tasks, const data::DropFiles& m) {
  if (auto allowed = ctx->policy(); !allowed) return refuse(*ctx, m.clip, allowed.error());
  if (!ctx->x11()) return refuse(*ctx, m.clip, kNotX11);
  {
    std::unique_lock lock(ctx->pastes->mu);
    if (ctx->pastes->seen.contains(m.clip)) return;
    if (ctx->pastes->current) {
      lock.unlock();
      return refuse(*ctx, m.clip, ch::kInProgress);
    }
    ctx->pastes->seen.insert(m.clip);
    ctx->pastes->current = m.clip;
  }
  tasks.spawn(on_drop(ctx, m.clip, m.x, m.y, m.count, m.total), "drag-drop");
}

asio::awaitable<void> drag_out_task(std::shared_ptr<Ctx> ctx, std::uint32_t seq) {
  auto answer = co_await on_drag_out(ctx, seq);
  (void)co_await ctx->tx.send(wire::DataMsg(std::move(answer)));
}

void on_drag_out_msg(const std::shared_ptr<Ctx>& ctx, rt::SharedTaskSet& tasks, const data::DragOut& m) {
  if (!ctx->policy() || !ctx->x11()) {
    auto out = ctx->tx;
    (void)out.try_send(wire::DataMsg(empty_answer(m.seq)));
    return;
  }
  ctx->service->drag_watch().start();
  tasks.spawn(drag_out_task(ctx, m.seq), "drag-out");
}

// True the first time `seq` ends a drag of this session (of the last
// kEndsKept), so a repeated or late DragEnd cannot press Escape and let go
// of the button into whatever has the focus by then.
bool first_end(Ctx& ctx, std::uint32_t seq) {
  std::lock_guard lock(ctx.ends_mu);
  if (std::ranges::find(ctx.ends, seq) != ctx.ends.end()) return false;
  ctx.ends.push_back(seq);
  if (ctx.ends.size() > kEndsKept) ctx.ends.pop_front();
  return true;
}

asio::awaitable<void> release_task(InputFn inject) {
  auto job = [inject = std::move(inject)] {
    inject(wire::InputEvent(ev::Key{.code = 1, .down = true}));
    inject(wire::InputEvent(ev::Key{.code = 1, .down = false}));
    // The source handles its cancel before the button goes up: a real pause
    // for the desktop, not a timer of ours.
    std::this_thread::sleep_for(kReleasePause);
    inject(wire::InputEvent(ev::PointerButton{.button = 0, .down = false}));
  };
  try {
    co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    logger()->warn("drag: the release failed: {}", e.what());
  }
}

void on_drag_end(const std::shared_ptr<Ctx>& ctx, rt::SharedTaskSet& tasks, const data::DragEnd& m) {
  ctx->drag_ended.info(ctx->place.clock->now(),
                       "drag: the drag of the client ended (seq: {}, dropped: {}, release: {}, sid: {})", m.seq,
                       m.dropped, m.release, ctx->sid);
  if (!m.release || !first_end(*ctx, m.seq)) return;
  tasks.spawn(release_task(ctx->inject), "drag-release");
}

// What the drag-out's blocking step gives: a prepared offer, nothing to
// offer, or an error text.
using Dragged = std::expected<std::optional<clipboard::offers::Prepared>, std::string>;

Dragged read_drag(Ctx& ctx) {
  auto paths = ctx.service->drag_watch().drag_files(ctx.service->drop_source());
  if (!paths) return std::unexpected(std::move(paths.error()));
  ctx.drag_asked.info(ctx.place.clock->now(), "drag: the client asks for the files of a drag (n: {})", paths->size());
  if (paths->empty()) return std::nullopt;
  auto prepared = clipboard::offers::Prepared::files(*paths, ctx.service->app_filter());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(*prepared);
}

}  // namespace

data::DragOffer empty_answer(std::uint32_t seq) {
  return data::DragOffer{.seq = seq, .clip = data::kNoId, .count = 0, .total = 0, .names = {}, .folders = {}};
}

namespace {

// One session's drag handler: its context and the tasks it starts, which
// end with the handler (dropping it cancels them; they hold the context,
// never the handler).
struct Handler {
  explicit Handler(std::shared_ptr<Ctx> c) : ctx(std::move(c)), tasks(ctx->place.executor) {}
  std::shared_ptr<Ctx> ctx;
  rt::SharedTaskSet tasks;  // last: dropped first
};

}  // namespace

clipboard::host::MakeDrag make_drag(InputFn inject, std::function<bool()> session_is_x11) {
  if (!session_is_x11) session_is_x11 = [] { return x11::x11_session(); };
  return [inject = std::move(inject), is_x11 = std::move(session_is_x11)](ch::DragParts parts) -> ch::OnClip {
    auto ctx = std::make_shared<Ctx>();
    ctx->service = parts.service;
    ctx->app = std::move(parts.app);
    ctx->peer = std::move(parts.peer);
    ctx->tx = std::move(parts.tx);
    ctx->policy = std::move(parts.policy);
    ctx->offers = std::move(parts.offers);
    ctx->pastes = std::move(parts.pastes);
    ctx->inject = inject;
    ctx->sid = parts.sid;
    ctx->place = parts.place;
    ctx->x11 = is_x11;
    // Before the session's first press, so that the press has a count to mark.
    if (ctx->x11()) ctx->service->drag_watch().start();
    auto handler = std::make_shared<Handler>(std::move(ctx));
    return [handler](wire::DataMsg msg) { on_msg(handler->ctx, handler->tasks, std::move(msg)); };
  };
}

void on_msg(const std::shared_ptr<Ctx>& ctx, rt::SharedTaskSet& tasks, wire::DataMsg msg) {
  std::visit(quillory_base::Overload{
                 [&](const data::DropFiles& m) { on_drop_files(ctx, tasks, m); },
                 [&](const data::DragOut& m) { on_drag_out_msg(ctx, tasks, m); },
                 [&](const data::DragEnd& m) { on_drag_end(ctx, tasks, m); },
                 [](const auto&) {},
             },
             static_cast<const wire::DataMsg::variant&>(msg));
}

asio::awaitable<Result> receive_drop(std::shared_ptr<Ctx> ctx, std::uint32_t clip, double x, double y,
                                     std::uint32_t count, std::uint64_t total) {
  if (!std::isfinite(x) || !std::isfinite(y)) co_return std::unexpected(std::string(kBadPoint));
  x = std::clamp(x, 0.0, 1.0);
  y = std::clamp(y, 0.0, 1.0);
  if (count > kDropCount || total > kDropTotal) co_return std::unexpected(std::string(ch::kTooManyFiles));
  auto permit = ctx->service->paste_permits().try_acquire();
  if (!permit) co_return std::unexpected(std::string(ch::kBusy));
  auto base = ch::cache_folder(ctx->app, "drops");
  if (!base) co_return std::unexpected(std::move(base.error()));
  auto make = [folders = &ctx->service->pull_folders(), parent = *base] {
    return pull::fresh_folder(*folders, parent, ch::kKeepFolders);
  };
  auto folder = co_await blocking(std::move(make));
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  pull::Pull p{.tx = ctx->tx,
               .cancel = cancel,
               .progress = ch::stop_without_right(ctx->policy, cancel),
               .total = total,
               .clip = clip,
               .slots = ctx->place.slots};
  auto list = co_await p.files(folder->path(), folder->path());
  if (auto allowed = ctx->policy(); !allowed) {
    co_await remove_folder(folder->path());
    co_return std::unexpected(allowed.error());
  }
  if (!list) {
    co_await remove_folder(folder->path());
    co_return std::unexpected(std::move(list.error()));
  }
  auto took = co_await drop_at(ctx, *list, x, y);
  if (took && *took) co_return fmt::format("{} files in {}", list->size(), folder->path().string());
  co_await remove_folder(folder->path());
  if (!took) co_return std::unexpected(std::move(took.error()));
  co_return std::unexpected(std::string(kNobodyTook));
}

asio::awaitable<std::expected<bool, std::string>> drop_at(std::shared_ptr<Ctx> ctx, std::vector<fs::path> paths,
                                                          double x, double y) {
  ctx->inject(wire::InputEvent(ev::PointerMotion{.x = x, .y = y}));
  co_await rt::sleep_for(kSettle);
  auto job = [source = &ctx->service->drop_source(), paths = std::move(paths)] {
    return source->drop_files(paths);
  };
  co_return co_await blocking(std::move(job));
}

asio::awaitable<data::DragOffer> on_drag_out(std::shared_ptr<Ctx> ctx, std::uint32_t seq) {
  // Named before it is awaited: g++ 12 destroys a lambda temporary of a
  // co_await expression twice, which would drop the context's count twice.
  auto job = [ctx] { return read_drag(*ctx); };
  auto got = co_await blocking(std::move(job));
  if (!got) {
    ctx->drag_refused.info(ctx->place.clock->now(), "drag: the files of the drag of this computer do not go (e: {})",
                           got.error());
    co_return empty_answer(seq);
  }
  if (!*got) co_return empty_answer(seq);
  auto offer = offer_msg(*ctx, seq, std::move(**got));
  co_return offer ? std::move(*offer) : empty_answer(seq);
}

std::optional<data::DragOffer> offer_msg(Ctx& ctx, std::uint32_t seq, clipboard::offers::Prepared prepared) {
  const auto top = prepared.top_entries();
  if (top.empty() || top.size() > kMaxTopEntries) {
    ctx.drag_no_entries.info(ctx.place.clock->now(), "drag: no files, or too many top-level entries (n: {})",
                             top.size());
    return std::nullopt;
  }
  const std::uint32_t count = prepared.count;
  const std::uint64_t total = prepared.total;
  const std::uint32_t id = ctx.offers->add(std::make_shared<const clipboard::offers::Prepared>(std::move(prepared)));
  logger()->info("drag: the client takes the files of a drag (seq: {}, clip: {}, count: {}, total: {})", seq, id,
                 count, total);
  data::DragOffer out{.seq = seq, .clip = id, .count = count, .total = total, .names = {}, .folders = {}};
  for (const auto& [name, folder] : top) {
    out.names.push_back(name);
    out.folders.push_back(folder);
  }
  return out;
}

}  // namespace quillory::dragdrop::host
