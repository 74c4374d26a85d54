#include "app/viewer/play/stop.h"

#include <system_error>
#include <vector>

#include "app/shared/process/children.h"
#include "app/shared/state/state.h"
#include "app/viewer/play/hooks.h"
#include "app/viewer/play/resident.h"
#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::play {
namespace {

proc::Child plain(process::OwnedChild& owned) {
  return owned.handoff([](proc::Child&) {});
}

}  // namespace

boost::asio::awaitable<void> stop_stream(PlayContext ctx, std::uint64_t play_id) {
  auto record = state::take_entry(ctx.state->plays_mu, ctx.state->plays, play_id);
  hooks::audit_play_ended(ctx, play_id, false);  // also ends the play's recording
  hooks::forget_monitor_debounce(ctx, play_id);
  hooks::clear_session_locks(ctx, play_id);
  std::uint64_t active = play_id;
  ctx.state->active_play.compare_exchange_strong(active, 0);

  bool parked = false;
  if (record) {
    record->alive->store(false);
    record->relays.reset();
    if (record->mpv_child.has_child()) stop_render_child_later(ctx, plain(record->mpv_child));
    if (record->render_child.has_child()) {
      parked = park_resident_renderer(ctx, play_id, plain(record->render_child), record->render_stdin,
                                      record->reader_id, record->game_mode, record->readers);
    }
    if (record->audio_child.has_child()) {
      proc::Child audio = plain(record->audio_child);
      auto job = [&audio] {
        process::terminate_child(audio);
        audio.close_pipes();
      };
      co_await rt::spawn_blocking(std::move(job));
    }
    std::error_code ec;
    if (record->sdp_path) std::filesystem::remove(*record->sdp_path, ec);
    for (const auto& f : take_sdp_files(*record->sdp_files)) std::filesystem::remove(f, ec);
    if (record->mpv_socket) std::filesystem::remove(*record->mpv_socket, ec);
    std::shared_ptr<rt::ThreadSet> readers = std::move(record->readers);
    record.reset();  // the loop's queues close with their last senders
    // Joined off the runtime's workers: each reader ends with its child.
    auto join = [&readers] { readers.reset(); };
    co_await rt::spawn_blocking(std::move(join));
  }
  if (ctx.ui) {
    co_await ctx.ui->teardown_single_surface(play_id);
    if (!parked) ctx.ui->destroy_native_container(play_id);
  }
}

boost::asio::awaitable<void> stop_all_plays(PlayContext ctx) {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(ctx.state->plays_mu);
    for (const auto& [id, play] : ctx.state->plays) ids.push_back(id);
  }
  std::vector<rt::Task<void>> stops;
  for (std::uint64_t id : ids) stops.push_back(rt::spawn(ctx.executor, stop_stream(ctx, id), "play-stop"));
  for (auto& stop : stops) (void)co_await stop.join();
  // Their queues have closed: each loop says Bye and ends.
  auto loops = state::take(ctx.state->play_loops_mu, ctx.state->play_loops);
  const auto until = std::chrono::steady_clock::now() + kLoopsEndWait;
  for (auto& loop : loops) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    (void)co_await rt::timeout(left, loop.join());
  }
}

}  // namespace quillory::play
