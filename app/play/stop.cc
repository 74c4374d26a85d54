#include "app/play/stop.h"

#include <system_error>

#include "app/play/hooks.h"
#include "app/play/resident.h"
#include "app/process/children.h"
#include "app/state/state.h"
#include "base/rt/rt.h"

namespace quillory::play {
namespace {

namespace proc = quillory_base::proc;
namespace rt = quillory_base::rt;

proc::Child plain(process::OwnedChild& owned) {
  return owned.handoff([](proc::Child&) {});
}

}  // namespace

boost::asio::awaitable<void> stop_stream(PlayContext ctx, std::uint64_t play_id) {
  auto record = state::take_entry(ctx.state->plays_mu, ctx.state->plays, play_id);
  hooks::audit_play_ended(play_id, false);
  hooks::forget_monitor_debounce(play_id);
  hooks::clear_session_locks(play_id);
  std::uint64_t active = play_id;
  ctx.state->active_play.compare_exchange_strong(active, 0);

  bool parked = false;
  if (record) {
    record->alive->store(false);
    record->relays.reset();
    if (record->mpv_child.has_child()) stop_render_child_blocking(ctx.executor, plain(record->mpv_child)).detach();
    if (record->render_child.has_child()) {
      parked = park_resident_renderer(ctx, play_id, plain(record->render_child), record->render_stdin,
                                      record->reader_id, record->game_mode);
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
    record.reset();  // the loop's queues close with their last senders
  }
  if (ctx.ui) {
    co_await ctx.ui->teardown_single_surface(play_id);
    if (!parked) ctx.ui->destroy_native_container(play_id);
  }
}

}  // namespace quillory::play
