#include "app/viewer/play/session_loop.h"

#include "app/shared/state/state.h"
#include "app/viewer/play/play_env.h"
#include "app/viewer/remote_terminal/remote_terminal.h"
#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::play {
namespace {

// The loop's environment over the play UI of the start.
class UiPlayEnv final : public hold::AppPlayEnv {
 public:
  UiPlayEnv(const PlayContext& ctx, std::filesystem::path save_dir)
      : AppPlayEnv(*ctx.state, ctx.clipboard, ctx.drags, ctx.shareboxes, std::move(save_dir)), ui_(ctx.ui) {}
  void emit(std::string_view name, std::string payload_json) override {
    if (ui_) ui_->emit(name, std::move(payload_json));
  }
  void files_window_close(std::uint64_t play) override {
    if (ui_) ui_->close_files_window(play);
  }
  void terminal_on_msg(std::uint64_t play, const quillory_core::service::wire::DataMsg& m) override {
    remote_terminal::on_client_msg(state(), play, m);
  }
  void terminal_close(std::uint64_t play) override {
    if (ui_) ui_->close_terminal_window(play);
  }

 private:
  std::shared_ptr<PlayUi> ui_;
};

}  // namespace

void spawn_session_loop(const PlayContext& ctx, LoopStart start) {
  hold::HoldArgs args{.session = hold::own_session(std::move(*start.session)),
                      .env = std::make_shared<UiPlayEnv>(ctx, std::move(start.save_dir)),
                      .running = std::move(start.running),
                      .input_rx = std::move(start.input_rx),
                      .data_rx = std::move(start.data_rx),
                      .restream_rx = std::move(start.restream_rx),
                      .window_query_rx = std::move(start.window_rx),
                      .rumble_tx = std::move(start.rumble_tx),
                      .render_input = std::move(start.stdin_holder),
                      .play_id = start.play_id,
                      .req = std::move(start.first),
                      .controller = std::move(*start.controller),
                      .peer_key = std::move(start.target),
                      .nack = start.nack,
                      .rate_cap = start.relay_cap,
                      .forward = std::move(start.forward)};
  auto loop = rt::spawn(ctx.executor, hold::hold_session(std::move(args)), "play-hold");
  std::vector<state::OwnedTask> ended;  // dropped after the unlock
  {
    std::lock_guard lock(ctx.state->play_loops_mu);
    auto& loops = ctx.state->play_loops;
    for (auto it = loops.begin(); it != loops.end();) {
      if (it->is_finished()) {
        ended.push_back(std::move(*it));
        it = loops.erase(it);
      } else {
        ++it;
      }
    }
    loops.push_back(std::move(loop));
  }
}

}  // namespace quillory::play
