#include "app/viewer/play/resident.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "app/viewer/play/renderer_control.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/short_names.h"

namespace quillory::play {
namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::play::resident");
  return log;
}

// "hide"; a renderer that went away only loses the line, which raises no
// SIGPIPE whatever the process does with that signal.
void write_hide(const RenderInputHolder& holder) {
  if (holder) renderer_control::write_line(*holder, "hide\n");
}

boost::asio::awaitable<void> stop_on_pool(proc::Child child, std::shared_ptr<rt::ThreadSet> readers) {
  auto job = [&child, &readers] {
    stop_render_child(child);
    child.close_pipes();
    readers.reset();
  };
  co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

std::size_t pool_cap(const state::AppState& state) { return std::max<std::size_t>(state.pane_count.load(), 1); }

bool park_resident_renderer(const PlayContext& ctx, std::uint64_t container_id, proc::Child child,
                            RenderInputHolder stdin_holder, PlayIdCell cell, bool game,
                            std::shared_ptr<rt::ThreadSet> readers) {
  auto exited = child.try_wait();
  if (exited && *exited) {
    logger()->warn("quillory-render exited \u2014 not parking a dead renderer pid={} status={}", child.pid(),
                   (*exited)->to_string());
    (void)child.wait();
    child.close_pipes();
    return false;
  }
  if (!exited) {
    logger()->warn("renderer liveness unavailable \u2014 retaining the resident owner pid={} error={}", child.pid(),
                   exited.error());
  }
  write_hide(stdin_holder);
  // The renderer unmaps its own window; its container, a window of the app's
  // own over the page, would otherwise keep the last picture on the screen.
  if (ctx.ui) ctx.ui->set_container_visible(container_id, false);
  if (!cell) cell = std::make_shared<std::atomic<std::uint64_t>>(container_id);
  {
    std::lock_guard lock(ctx.state->resident_mu);
    ctx.state->resident.push_back(state::ResidentRender{.readers = std::move(readers),
                                                        .stdin_holder = std::move(stdin_holder),
                                                        .reader_id = std::move(cell),
                                                        .container_id = container_id,
                                                        .child = std::move(child),
                                                        .game = game});
  }
  reap_excess_resident_pool(ctx, pool_cap(*ctx.state));
  return true;
}

void reap_excess_resident_pool(const PlayContext& ctx, std::size_t cap) {
  std::vector<state::ResidentRender> excess;
  {
    std::lock_guard lock(ctx.state->resident_mu);
    auto& pool = ctx.state->resident;
    if (pool.size() <= cap) return;
    const auto n = static_cast<std::ptrdiff_t>(pool.size() - cap);
    excess.assign(std::make_move_iterator(pool.begin()), std::make_move_iterator(pool.begin() + n));
    pool.erase(pool.begin(), pool.begin() + n);
  }
  for (auto& entry : excess) {
    logger()->info("resident_render pool over cap \u2014 reaping excess idle renderer (SIGTERM, EGL-safe) pid={} "
                   "container_id={}",
                   entry.child.pid(), entry.container_id);
    stop_render_child_later(ctx, std::move(entry.child), std::move(entry.readers));
    if (ctx.ui) ctx.ui->destroy_native_container(entry.container_id);
  }
}

std::optional<state::ResidentRender> take_resident(state::AppState& state) {
  std::lock_guard lock(state.resident_mu);
  if (state.resident.empty()) return std::nullopt;
  auto entry = std::move(state.resident.back());
  state.resident.pop_back();
  return entry;
}

void return_resident(const PlayContext& ctx, state::ResidentRender entry) {
  {
    std::lock_guard lock(ctx.state->resident_mu);
    ctx.state->resident.push_back(std::move(entry));
  }
  reap_excess_resident_pool(ctx, pool_cap(*ctx.state));
}

void stop_render_child(proc::Child& child) {
  (void)child.signal(SIGTERM);
  bool exited = false;
  for (int i = 0; i < kStopPolls; ++i) {
    auto status = child.try_wait();
    if (!status) break;
    if (*status) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(kStopPollInterval);
  }
  if (exited) return;
  (void)child.kill();
  (void)child.wait();
}

rt::Task<void> stop_render_child_blocking(const boost::asio::any_io_executor& ex, proc::Child child,
                                          std::shared_ptr<rt::ThreadSet> readers) {
  return rt::spawn(ex, stop_on_pool(std::move(child), std::move(readers)), "render-stop");
}

void stop_render_child_later(const PlayContext& ctx, proc::Child child, std::shared_ptr<rt::ThreadSet> readers) {
  (void)ctx.state->play_tasks.adopt(stop_render_child_blocking(ctx.executor, std::move(child), std::move(readers)));
}

boost::asio::awaitable<void> stop_resident_renderers(const PlayContext& ctx) {
  std::vector<state::ResidentRender> pool = state::take(ctx.state->resident_mu, ctx.state->resident);
  std::vector<rt::Task<void>> stops;
  for (auto& entry : pool)
    stops.push_back(stop_render_child_blocking(ctx.executor, std::move(entry.child), std::move(entry.readers)));
  for (auto& stop : stops) (void)co_await stop.join();
}

std::vector<std::filesystem::path> take_sdp_files(state::Locked<std::vector<std::filesystem::path>>& list) {
  std::lock_guard lock(list.mu);
  return std::exchange(list.value, {});
}

}  // namespace quillory::play
