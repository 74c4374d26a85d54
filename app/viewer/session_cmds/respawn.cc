#include "app/viewer/session_cmds/respawn.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/shared/process/process.h"
#include "app/viewer/native_view/render_stats.h"
#include "app/viewer/native_view/spawn.h"
#include "app/viewer/play/renderer_control.h"
#include "app/viewer/play/resident.h"
#include "base/log/log.h"
#include "base/rt/rt.h"
#include "base/short_names.h"

namespace quillory::session_cmds {
namespace {

namespace spawn = quillory::native_view::spawn;
using RenderInput = state::Locked<std::optional<proc::Fd>>;
using Alive = std::shared_ptr<std::atomic<bool>>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::session_cmds");
  return log;
}

// What a respawn copied out of the play under the plays lock.
struct Taken {
  Alive alive;
  std::shared_ptr<rt::ThreadSet> readers;  // the play's; the new renderer's readers run there
  std::shared_ptr<std::atomic<std::uint64_t>> cell;
  std::shared_ptr<state::Locked<std::string>> codec;
  std::shared_ptr<RenderInput> input;
  std::shared_ptr<state::Locked<std::vector<fs::path>>> sdp_files;
  std::shared_ptr<state::Locked<state::RenderSeed>> seed;
  std::optional<std::string> program;
  std::uint16_t video_port = 0;
  std::optional<std::uint64_t> wid;
  bool game = false;
};

// What a respawn still holds when it ends, cleaned up on every way out: an
// old renderer not put back and a new one not installed are stopped in the
// background, a new SDP file not installed is removed.
struct Leftovers {
  play::PlayContext ctx;  // its state's play tasks keep the stops
  std::optional<proc::Child> old_child;
  std::optional<proc::Child> new_child;
  std::optional<fs::path> new_sdp;

  ~Leftovers() {
    if (old_child) play::stop_render_child_later(ctx, std::move(*old_child));
    if (new_child) play::stop_render_child_later(ctx, std::move(*new_child));
    if (new_sdp) {
      std::error_code ec;
      fs::remove(*new_sdp, ec);
    }
  }
};

std::optional<std::shared_ptr<rt::Semaphore>> respawn_lock_of(state::AppState& st, std::uint64_t id) {
  std::lock_guard lock(st.plays_mu);
  auto it = st.plays.find(id);
  if (it == st.plays.end()) return std::nullopt;
  return it->second.respawn_lock;
}

// Under the plays lock, the play's handles and its renderer child.
std::optional<Taken> take_play(state::AppState& st, std::uint64_t id, Leftovers& left) {
  std::lock_guard lock(st.plays_mu);
  auto it = st.plays.find(id);
  if (it == st.plays.end() || !it->second.alive || !it->second.alive->load()) return std::nullopt;
  state::PlaySession& p = it->second;
  Taken t{.alive = p.alive,
          .readers = p.readers,
          .cell = p.reader_id ? p.reader_id : std::make_shared<std::atomic<std::uint64_t>>(id),
          .codec = p.render_codec,
          .input = p.render_stdin,
          .sdp_files = p.sdp_files,
          .seed = p.render_seed,
          .program = p.render_program,
          .video_port = p.video_port,
          .wid = p.render_wid,
          .game = p.game_mode};
  t.cell->store(id);
  if (p.render_child.has_child()) left.old_child = p.render_child.handoff([](proc::Child&) {});
  return t;
}

// The same play (same running flag), still running and holding no renderer.
state::PlaySession* same_idle_play(state::AppState& st, std::uint64_t id, const Alive& alive) {
  auto it = st.plays.find(id);
  if (it == st.plays.end()) return nullptr;
  state::PlaySession& p = it->second;
  if (p.alive != alive || !alive->load() || p.render_child.has_child()) return nullptr;
  return &p;
}

void put_back(state::AppState& st, std::uint64_t id, const Alive& alive, Leftovers& left) {
  if (!left.old_child) return;
  std::lock_guard lock(st.plays_mu);
  if (state::PlaySession* p = same_idle_play(st, id, alive)) {
    p->render_child = process::OwnedChild(std::move(*left.old_child));
    left.old_child.reset();
  }
}

bool still_running(state::AppState& st, std::uint64_t id, const Alive& alive) {
  std::lock_guard lock(st.plays_mu);
  auto it = st.plays.find(id);
  return it != st.plays.end() && it->second.alive == alive && alive->load();
}

// The new renderer into the play, when the play is as it was left.
bool install(state::AppState& st, std::uint64_t id, const Taken& t, Leftovers& left) {
  {
    std::lock_guard lock(st.plays_mu);
    state::PlaySession* p = same_idle_play(st, id, t.alive);
    if (p == nullptr) return false;
    p->render_child = process::OwnedChild(std::move(*left.new_child));
    p->sdp_path = *left.new_sdp;
    p->reader_id = t.cell;
  }
  left.new_child.reset();
  return true;
}

}  // namespace

asio::awaitable<void> respawn_render_for_codec(const Context& ctx, std::uint64_t id, std::string codec) {
  state::AppState& st = *ctx.play.state;
  // Take the play's respawn lock, held to the end.
  auto respawn_lock = respawn_lock_of(st, id);
  if (!respawn_lock || !*respawn_lock) co_return;
  auto permit = co_await (*respawn_lock)->acquire();
  if (!permit) co_return;
  Leftovers left{.ctx = ctx.play, .old_child = {}, .new_child = {}, .new_sdp = {}};

  // Take the play's handles and its renderer; without a renderer only a play with a codec goes on.
  auto taken = take_play(st, id, left);
  if (!taken) co_return;
  const bool had_child = left.old_child.has_value();
  if (!had_child) {
    std::lock_guard lock(taken->codec->mu);
    if (taken->codec->value.empty()) co_return;
  }

  // Write the new SDP file.
  auto sdp = spawn::write_sdp(st.private_tmp, taken->video_port, codec);
  if (!sdp) {
    put_back(st, id, taken->alive, left);
    co_return;
  }
  left.new_sdp = *sdp;

  // Hide, then stop the old renderer on the blocking pool.
  if (ctx.play.ui) ctx.play.ui->set_container_visible(id, false);
  if (left.old_child) {
    auto stopping = play::stop_render_child_blocking(ctx.play.executor, std::move(*left.old_child));
    left.old_child.reset();
    auto stopped = co_await stopping.join();
    if (!stopped) co_return;
  }

  // Start the new renderer.
  if (!taken->alive->load()) co_return;
  const bool pace = play::renderer_control::pace_from_env(ctx.env(play::renderer_control::kPaceEnv));
  const std::string program =
      taken->program ? *taken->program : process::bundled_bin(ctx.resource_dir, "quillory-render");
  auto child = spawn::spawn_render(program, *sdp, taken->wid, taken->game, pace, *taken->readers);
  if (!child) {
    if (ctx.play.ui) ctx.play.ui->set_container_visible(id, true);
    logger()->warn("renderer respawn failed after killing old renderer id={} codec={}", id, codec);
    co_return;
  }
  proc::Fd out = child->take_stdout();
  std::optional<proc::Fd> in;
  if (child->stdin_pipe()) in = std::move(child->stdin_pipe());
  left.new_child = std::move(*child);

  // Install it in the play.
  if (!install(st, id, *taken, left)) co_return;  // `out` closes; the new child is stopped
  left.new_sdp.reset();
  std::optional<proc::Fd> old_pipe;
  {
    std::lock_guard lock(taken->input->mu);
    old_pipe = std::exchange(taken->input->value, std::move(in));
  }
  old_pipe.reset();
  {
    std::lock_guard lock(taken->sdp_files->mu);
    taken->sdp_files->value.push_back(*sdp);
  }
  {
    std::lock_guard lock(taken->codec->mu);
    taken->codec->value = codec;
  }

  // Its status reader, the seed, the log line, and show it.
  if (out && ctx.play.ui)
    native_view::render_stats::start_render_reader(*taken->readers, ctx.play.ui->status_sink(), id, std::move(out),
                                                   taken->cell);
  state::RenderSeed seed;
  {
    std::lock_guard lock(taken->seed->mu);
    seed = taken->seed->value;
  }
  play::renderer_control::seed(*taken->input, seed);
  logger()->info("renderer respawned for codec switch id={} codec={} respawned=true", id, codec);
  co_await rt::sleep_for(*ctx.clock, kRespawnReveal);
  if (still_running(st, id, taken->alive) && ctx.play.ui) ctx.play.ui->set_container_visible(id, true);
}

asio::awaitable<void> resync_renderer(const Context& ctx, std::string codec, std::uint64_t id) {
  if (codec.empty()) co_return;
  co_await respawn_render_for_codec(ctx, id, std::move(codec));
}

}  // namespace quillory::session_cmds
