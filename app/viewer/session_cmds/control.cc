#include "app/viewer/session_cmds/control.h"

#include <memory>
#include <mutex>
#include <utility>

#include "app/shared/i18n/i18n.h"
#include "app/shared/util/play_channels.h"
#include "app/viewer/play/renderer_control.h"
#include "app/viewer/session_cmds/respawn.h"
#include "base/rt/rt.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::session_cmds {
namespace {

namespace control = quillory::play::renderer_control;
using RenderInput = state::Locked<std::optional<quillory_base::proc::Fd>>;

std::string session_not_found() { return std::string(i18n::t("err.session")); }

std::string spaced(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

struct Capture {
  std::string codec;
  rt::Sender<state::Restream> tx;
};

std::optional<rt::Sender<state::Restream>> restream_sender(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  auto it = state.plays.find(id);
  if (it == state.plays.end()) return std::nullopt;
  return it->second.restream_tx;
}

std::shared_ptr<RenderInput> render_input(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  auto it = state.plays.find(id);
  if (it == state.plays.end()) return nullptr;
  return it->second.render_stdin;
}

bool play_present(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  return state.plays.contains(id);
}

asio::awaitable<Answer> send_data(state::AppState& state, std::uint64_t id, wire::DataMsg m) {
  auto tx = util::data_sender(state, id);
  if (!tx) co_return std::unexpected(tx.error());
  auto sent = co_await tx->send(std::move(m));
  if (!sent) co_return std::unexpected(std::string(kChannelClosed));
  co_return Answer{};
}

// Hides the container, waits, and shows it again only if the play still runs.
asio::awaitable<void> blink(state::AppState* state, std::shared_ptr<play::PlayUi> ui, rt::Clock* clock,
                            std::uint64_t id) {
  ui->set_container_visible(id, false);
  co_await rt::sleep_for(*clock, kEncoderBlink);
  if (play_present(*state, id)) ui->set_container_visible(id, true);
}

}  // namespace

void write_render_command(int fd, const RenderCommand& command) {
  std::visit(
      [fd](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, render_cmd::Pace>) {
          control::write_line(fd, c.on ? "pace 1\n" : "pace 0\n");
        } else if constexpr (std::is_same_v<T, render_cmd::Engaged>) {
          if (control::write_line(fd, c.on ? "engaged 1\n" : "engaged 0\n")) {
            control::write_line(fd, c.on ? "hint engage\n" : "hint click\n");
          }
        } else if constexpr (std::is_same_v<T, render_cmd::Toast>) {
          control::write_line(fd, "toast " + spaced(c.text) + "\n");
        } else if constexpr (std::is_same_v<T, render_cmd::Banner>) {
          const std::string one_line = spaced(c.text);
          control::write_line(fd, "banner " + std::string(quillory_base::text::trim(one_line)) + "\n");
        }
      },
      command);
}

void renderer_command(state::AppState& state, std::uint64_t id, const RenderCommand& command) {
  auto input = render_input(state, id);
  if (!input) return;
  std::lock_guard lock(input->mu);
  if (!input->value || !*input->value) return;
  write_render_command(input->value->get(), command);
}

asio::awaitable<Answer> restream(state::AppState& state, std::uint64_t id, state::Restream change) {
  auto tx = restream_sender(state, id);
  if (!tx) co_return std::unexpected(session_not_found());
  auto sent = co_await tx->send(std::move(change));
  if (!sent) co_return std::unexpected(std::string(kChannelClosed));
  co_return Answer{};
}

asio::awaitable<Answer> change_capture(const Context& ctx, std::uint64_t id, state::Restream change) {
  std::optional<Capture> found;
  {
    std::shared_ptr<state::Locked<std::string>> codec_holder;
    {
      std::lock_guard lock(ctx.play.state->plays_mu);
      auto it = ctx.play.state->plays.find(id);
      if (it != ctx.play.state->plays.end()) {
        codec_holder = it->second.render_codec;
        found = Capture{.codec = {}, .tx = it->second.restream_tx};
      }
    }
    if (found && codec_holder) {
      std::lock_guard lock(codec_holder->mu);
      found->codec = codec_holder->value;
    }
  }
  if (!found) co_return std::unexpected(session_not_found());
  auto sent = co_await found->tx.send(std::move(change));
  if (!sent) co_return std::unexpected(session_not_found());
  std::string codec = std::move(found->codec);
  co_await resync_renderer(ctx, std::move(codec), id);
  co_return Answer{};
}

wire::QualityPref quality_of(std::string_view text) {
  if (text == "latency") return wire::QualityPref::Latency;
  if (text == "quality") return wire::QualityPref::Quality;
  return wire::QualityPref::Balanced;
}

void set_frame_pacing(state::AppState& state, std::uint64_t id, bool on) {
  std::shared_ptr<state::Locked<state::RenderSeed>> seed;
  {
    std::lock_guard lock(state.plays_mu);
    auto it = state.plays.find(id);
    if (it != state.plays.end()) seed = it->second.render_seed;
  }
  if (seed) {
    std::lock_guard lock(seed->mu);
    seed->value.pacing = on ? state::Pacing::On : state::Pacing::Off;
  }
  renderer_command(state, id, render_cmd::Pace{on});
}

void render_hint(state::AppState& state, std::uint64_t id, std::string_view kind) {
  renderer_command(state, id, render_cmd::Engaged{kind == "engage"});
}

void render_banner(state::AppState& state, std::uint64_t id, std::string text) {
  renderer_command(state, id, render_cmd::Banner{std::move(text)});
}

void render_toast(state::AppState& state, std::uint64_t id, std::string text) {
  renderer_command(state, id, render_cmd::Toast{std::move(text)});
}

asio::awaitable<Answer> set_play_audio(state::AppState& state, std::uint64_t id, bool transmit, bool mute) {
  state::Restream change = state::restream::Audio{.transmit = transmit, .mute = mute};
  co_return co_await restream(state, id, std::move(change));
}

asio::awaitable<Answer> set_play_resolution(state::AppState& state, std::uint64_t id, std::uint32_t width,
                                            std::uint32_t height) {
  state::Restream change = state::restream::Resolution{.width = width, .height = height};
  co_return co_await restream(state, id, std::move(change));
}

asio::awaitable<Answer> set_play_fps(state::AppState& state, std::uint64_t id, std::uint32_t fps) {
  state::Restream change = state::restream::Fps{fps};
  co_return co_await restream(state, id, std::move(change));
}

asio::awaitable<Answer> set_play_bitrate(state::AppState& state, std::uint64_t id, std::uint32_t kbps) {
  state::Restream change = state::restream::Bitrate{kbps};
  co_return co_await restream(state, id, std::move(change));
}

asio::awaitable<Answer> set_play_quality(state::AppState& state, std::uint64_t id, std::string quality) {
  state::Restream change = state::restream::Quality{quality_of(quality)};
  co_return co_await restream(state, id, std::move(change));
}

asio::awaitable<Answer> set_play_adapt(const Context& ctx, std::uint64_t id, std::uint32_t w, std::uint32_t h,
                                       bool on) {
  state::Restream change = state::restream::Adapt{.on = on && w != 0 && h != 0, .width = w, .height = h};
  co_return co_await change_capture(ctx, id, std::move(change));
}

asio::awaitable<Answer> set_play_window(const Context& ctx, std::uint64_t id, std::optional<std::int64_t> hwnd) {
  if (hwnd == 0) hwnd.reset();
  state::Restream change = state::restream::Window{hwnd};
  co_return co_await change_capture(ctx, id, std::move(change));
}

asio::awaitable<Answer> set_play_encoder(const Context& ctx, std::uint64_t id, std::string encoder) {
  state::Restream change = state::restream::Encoder{std::move(encoder)};
  auto done = co_await restream(*ctx.play.state, id, std::move(change));
  if (!done) co_return done;
  if (ctx.play.ui) {
    auto blinking = rt::spawn(ctx.play.executor, blink(ctx.play.state, ctx.play.ui, ctx.clock, id), "encoder-blink");
    (void)ctx.play.state->play_tasks.adopt(std::move(blinking));
  }
  co_return done;
}

asio::awaitable<Answer> set_play_codec(const Context& ctx, std::uint64_t id, std::string codec) {
  state::Restream change = state::restream::Codec{codec};
  auto done = co_await restream(*ctx.play.state, id, std::move(change));
  if (!done) co_return done;
  co_await respawn_render_for_codec(ctx, id, std::move(codec));
  co_return done;
}

asio::awaitable<Answer> reverse_play(state::AppState& state, std::uint64_t id, std::string my_id) {
  wire::DataMsg m(wire::data::ReverseRequest{std::move(my_id)});
  co_return co_await send_data(state, id, std::move(m));
}

asio::awaitable<Answer> request_play_keyframe(state::AppState& state, std::uint64_t id) {
  // Sequence number 0 asks for a key frame.
  wire::DataMsg m(wire::data::MediaNack{{0}});
  co_return co_await send_data(state, id, std::move(m));
}

asio::awaitable<std::expected<std::vector<wire::WindowInfo>, std::string>> host_window_list(const Context& ctx,
                                                                                           std::uint64_t id) {
  std::optional<rt::Sender<state::WindowListReply>> tx;
  {
    std::lock_guard lock(ctx.play.state->plays_mu);
    auto it = ctx.play.state->plays.find(id);
    if (it != ctx.play.state->plays.end()) tx = it->second.window_query_tx;
  }
  if (!tx) co_return std::unexpected(session_not_found());
  auto [reply_tx, reply_rx] = rt::Oneshot<std::vector<wire::WindowInfo>>::make();
  auto queued = co_await tx->send(std::move(reply_tx));
  if (!queued) co_return std::unexpected(session_not_found());
  auto waiting = reply_rx.recv();
  auto got = co_await rt::timeout(*ctx.clock, kWindowListWait, std::move(waiting));
  if (!got || !*got) co_return std::vector<wire::WindowInfo>{};
  co_return std::move(**got);
}

}  // namespace quillory::session_cmds
