#include "app/viewer/session_cmds/monitor.h"

#include <mutex>
#include <optional>
#include <string>

#include "app/shared/state/state.h"
#include "app/viewer/play/monitor_state.h"
#include "app/viewer/session_cmds/respawn.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::session_cmds {
namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::session_cmds");
  return log;
}

}  // namespace

asio::awaitable<void> do_monitor_switch(const Context& ctx, std::uint64_t id, std::uint32_t display) {
  std::optional<rt::Sender<state::Restream>> tx;
  std::shared_ptr<state::Locked<std::string>> codec_holder;
  {
    std::lock_guard lock(ctx.play.state->plays_mu);
    auto it = ctx.play.state->plays.find(id);
    if (it != ctx.play.state->plays.end()) {
      tx = it->second.restream_tx;
      codec_holder = it->second.render_codec;
    }
  }
  if (!tx) {
    logger()->warn("set_play_monitor: no play session for id id={}", id);
    co_return;
  }
  std::string codec;
  if (codec_holder) {
    std::lock_guard lock(codec_holder->mu);
    codec = codec_holder->value;
  }
  state::Restream change = state::restream::Monitor{display};
  auto sent = co_await tx->send(std::move(change));
  if (!sent) co_return;
  co_await resync_renderer(ctx, std::move(codec), id);
}

asio::awaitable<void> set_play_monitor(const Context& ctx, std::uint64_t id, std::uint32_t display) {
  logger()->info("set_play_monitor command id={} display_idx={}", id, display);
  state::MonitorDebounce& debounce = ctx.play.state->monitor_debounce;
  const state::MonStep step = debounce.arrive(id, display, play::mon_now_ms(*ctx.clock));
  std::optional<std::uint32_t> target = display;
  if (step.wait) {
    co_await rt::sleep_for(*ctx.clock, *step.wait);
    target = debounce.wake(id, step.ticket, play::mon_now_ms(*ctx.clock));
  }
  if (target) co_await do_monitor_switch(ctx, id, *target);
}

}  // namespace quillory::session_cmds
