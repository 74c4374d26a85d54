#include "app/viewer/native_view/mpv_stats.h"

#include <cmath>
#include <limits>
#include <string>

#include "app/shared/events/events.h"
#include "app/viewer/native_view/ipc.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/time.h"
#include "base/short_names.h"

namespace quillory::native_view::render {
namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The play's running flag; none when the play is not in the table.
std::optional<Flag> running_flag(state::AppState& st, std::uint64_t id) {
  std::lock_guard lock(st.plays_mu);
  auto it = st.plays.find(id);
  if (it == st.plays.end()) return std::nullopt;
  return it->second.alive;
}

// The focus rules of one poll: one unanswered poll is tolerated, two in a
// row clear the flag; a window that gains the focus engages the capture.
struct FocusFollower {
  std::uint32_t unknown = 0;
  std::optional<bool> last;

  void apply(std::optional<bool> focus, render_stats::StatusSink& sink) {
    if (!focus) {
      const bool again = unknown >= 1;
      if (unknown < std::numeric_limits<std::uint32_t>::max()) ++unknown;
      if (again) sink.set_render_focused(false);
      return;
    }
    unknown = 0;
    const std::optional<bool> before = std::exchange(last, *focus);
    sink.set_render_focused(*focus);
    if (*focus && before && !*before) sink.engage_render();
  }
};

}  // namespace

double mpv_number(const std::optional<json::Value>& v) {
  if (!v || !v->is_number()) return 0;
  const double d = v->get<double>();
  return std::isfinite(d) && d >= 0 ? d : 0;
}

std::int64_t mpv_count(const std::optional<json::Value>& v) {
  const double d = std::trunc(mpv_number(v));
  // 2^63 is the first double past the i64 range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

std::optional<render_stats::protocol::Size> mpv_size(const std::optional<json::Value>& w,
                                                     const std::optional<json::Value>& h) {
  const auto side = [](const std::optional<json::Value>& v) -> std::optional<std::uint32_t> {
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!(d >= 2 && d <= std::numeric_limits<std::uint32_t>::max()) || d != std::trunc(d)) return std::nullopt;
    return static_cast<std::uint32_t>(d);
  };
  const auto sw = side(w), sh = side(h);
  if (!sw || !sh) return std::nullopt;
  return render_stats::protocol::Size{.w = *sw, .h = *sh};
}

MpvSample poll_mpv(const std::filesystem::path& socket, bool follow_focus) {
  MpvSample s;
  if (follow_focus) {
    auto f = ipc::property_value(socket, "focused");
    if (f && f->is_boolean()) s.focus = f->get<bool>();
  }
  s.fps = mpv_number(ipc::property_value(socket, "estimated-vf-fps"));
  s.drops = mpv_count(ipc::property_value(socket, "decoder-frame-drop-count"));
  s.mbps = mpv_number(ipc::property_value(socket, "video-bitrate")) / 1000000.0;
  s.decode_ms = mpv_number(ipc::property_value(socket, "demuxer-cache-duration")) * 1000.0;
  const auto w = ipc::property_value(socket, "dwidth");
  const auto h = ipc::property_value(socket, "dheight");
  s.size = mpv_size(w, h);
  return s;
}

boost::asio::awaitable<void> run_mpv_ipc_stats(MpvStatsEnv env, std::uint64_t id, std::filesystem::path socket,
                                               bool follow_focus) {
  rt::Clock& clock = env.clock != nullptr ? *env.clock : rt::system_clock();
  bool ready_sent = false;
  bool seen = false;
  std::uint32_t budget = kMpvWaitTicks;
  FocusFollower focus;
  auto next = clock.now();
  for (;;) {
    co_await rt::sleep_until(clock, next);
    auto flag = running_flag(*env.state, id);
    if (!flag) {
      if (seen || budget < 2) co_return;
      --budget;
    } else {
      if (!(*flag)->load()) co_return;
      seen = true;
      MpvSample s;
      try {
        s = co_await rt::spawn_blocking([&socket, follow_focus] { return poll_mpv(socket, follow_focus); });
      } catch (const std::exception&) {
        co_return;
      }
      auto again = running_flag(*env.state, id);
      if (!again || *again != *flag || !(*again)->load()) co_return;
      if (follow_focus) focus.apply(s.focus, *env.sink);
      // Every poll, as the renderer does with each statistics line: a page
      // that takes the play over later learns the size too.
      if (s.size) env.sink->emit("play-dims", render_stats::dims_payload(id, *s.size));
      env.sink->emit("play-vstats", json::write(events::PlayVStats{
                                        .id = id, .fps = s.fps, .drops = s.drops, .mbps = s.mbps,
                                        .decode_ms = s.decode_ms}));
      if (!ready_sent && (s.fps > 0 || s.mbps > 0)) {
        ready_sent = true;
        env.sink->emit("play-ready", json::write(id));
      }
    }
    // Missed ticks are skipped: the next one is the first still ahead.
    const auto now = clock.now();
    next += kMpvPollInterval;
    if (next <= now) next += ((now - next) / kMpvPollInterval + 1) * kMpvPollInterval;
  }
}

void start_mpv_ipc_stats(MpvStatsEnv env, std::uint64_t id, std::filesystem::path socket, bool follow_focus) {
  auto ex = env.executor;
  state::AppState* state = env.state;
  auto polling = rt::spawn(ex, run_mpv_ipc_stats(std::move(env), id, std::move(socket), follow_focus), "mpv-ipc-stats");
  (void)state->play_tasks.adopt(std::move(polling));
}

}  // namespace quillory::native_view::render
