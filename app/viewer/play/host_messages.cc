#include "app/viewer/play/host_messages.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/shared/avatar/avatar.h"
#include "app/shared/events/events.h"
#include "app/viewer/play/data_sender.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::play::hold {
namespace {

namespace data = wire::data;
using quillory_core::adapt::controller::Controller;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::play::hold");
  return log;
}

// The play's incoming files: events as the play's, replies behind the side
// messages, "file-begin" for new transfers, no "session" event.
files::receive::InboxEnv file_inbox(std::uint64_t play_id, const std::shared_ptr<PlayEnv>& env, rt::Clock& clock,
                                    const asio::any_io_executor& executor) {
  state::AppState* state = &env->state();
  return {.peer = std::to_string(play_id),
          .emit = [env](std::string_view name, std::string payload) { env->emit(name, std::move(payload)); },
          .offer = [state, play_id](wire::DataMsg m) { send_back(*state, play_id, std::move(m)); },
          .clipboard_seen = [env](std::uint32_t xfer,
                                  std::optional<std::uint64_t> bytes) { return env->clipboard_seen(xfer, bytes); },
          .clipboard_claim =
              [env, state, play_id](std::uint32_t xfer) -> std::shared_ptr<files::receive::Claim> {
            auto tx = data_sender(*state, play_id);
            return tx ? env->clipboard_claim(xfer, *tx) : nullptr;
          },
          .may_save = {},
          .announce_begin = true,
          .session_sid = std::nullopt,
          .save_dir = env->save_dir(),
          .spool = env->spool(),
          .saves = &state->saves,
          .limits = {},
          .executor = executor,
          .clock = &clock};
}

}  // namespace

std::string cursor_line(float x, float y) { return fmt::format("cursor {:.5f} {:.5f}\n", x, y); }

std::string cursor_image_line(const data::CursorShape& s) {
  return fmt::format("cursorimg {} {} {} {} {}\n", s.w, s.h, s.hot_x, s.hot_y,
                     quillory_base::text::base64(s.rgba_png));
}

HostMessages::HostMessages(std::uint64_t play_id, std::shared_ptr<PlayEnv> env, std::shared_ptr<RenderInput> render,
                           RumbleSender rumble, rt::Clock& clock, asio::any_io_executor executor)
    : play_id_(play_id),
      env_(std::move(env)),
      render_input_(std::move(render)),
      rumble_(std::move(rumble)),
      clock_(clock),
      executor_(std::move(executor)),
      files_(file_inbox(play_id, env_, clock, executor_)),
      resends_(executor_) {}

asio::awaitable<void> HostMessages::stop() { co_await resends_.stop(); }

template <class T>
void HostMessages::emit(std::string_view name, const T& payload) {
  auto text = json::try_write(payload);
  if (text) emit_json(name, std::move(*text));
}

void HostMessages::line(std::string_view text) {
  if (render_input_) renderer_control::write_line(*render_input_, text);
}

void HostMessages::dispatch(wire::DataMsg m, Controller& controller, rt::Clock::time_point& last_rate_change,
                            std::uint32_t requested_kbps) {
  const auto id = play_id_;
  std::visit(
      quillory_base::Overload{
          [&](data::SessionPolicy& p) { on_policy(p); },
          [&](data::Clipboard& c) {
            env_->clipboard_on_text(id, c.text);
            emit("data-clip", events::DataPayload{.peer = peer(), .text = std::move(c.text)});
          },
          [&](data::Chat& c) { emit("chat-msg", events::DataPayload{.peer = peer(), .text = std::move(c.text)}); },
          [&](data::FileBegin& f) { on_file_begin(f); },
          [&](data::FileChunk& f) { on_file_chunk(std::move(f)); },
          [&](data::FileEnd& f) { on_file_end(f); },
          [&](data::Stats& s) { emit("host-stats", events::PlayStats{.id = id, .label = std::move(s.text)}); },
          [&](data::DisplayRotation& r) { env_->apply_rotation(id, r.value); },
          [&](data::Avatar& a) {
            if (auto url = avatar::received_data_url(a.data)) {
              emit("peer-avatar", events::AvatarPayload{.peer = peer(), .data_url = std::move(*url)});
            }
          },
          [&](data::FsEntries& f) {
            emit("fs-entries", events::FsEntriesPayload{.id = id, .path = std::move(f.path),
                                                        .entries = json::to_value(f.entries)});
          },
          [&](data::PeerName& n) { emit("peer-name", std::pair<std::string, std::string>{peer(), std::move(n.name)}); },
          [&](data::CursorPos& c) { line(cursor_line(c.x, c.y)); },
          [&](data::CursorShape& c) { line(cursor_image_line(c)); },
          [&](data::CursorHidden&) { line("cursorhide\n"); },
          [&](data::Rumble& r) {
            logger()->info("rumble: client received → reader slot={} large={} small={}", r.slot, r.large, r.small);
            if (rumble_) (void)rumble_.try_send(RumbleTriple{r.slot, r.large, r.small});
          },
          [&](data::HostRate& r) { on_host_rate(r, controller, last_rate_change, requested_kbps); },
          [&](data::MicWanted& w) { emit("play-mic-wanted", std::pair<std::uint64_t, bool>{id, w.on}); },
          [&](data::CameraWanted& w) { emit("play-camera-wanted", std::pair<std::uint64_t, bool>{id, w.on}); },
          [&](data::Privacy& p) { emit("play-privacy", std::pair<std::uint64_t, bool>{id, p.on}); },
          [&](data::Recording& r) { emit("play-recording", std::pair<std::uint64_t, bool>{id, r.on}); },
          [&](data::RestartAck& r) {
            emit_json("play-restart", json::write(json::Value::array({id, r.error, r.delay_s})));
          },
          [&](data::BoxList&) { env_->sharebox_on_msg(id, m); },
          [&](data::BoxGet&) { env_->sharebox_on_msg(id, m); },
          [&](data::FileResend& r) {
            if (auto tx = data_sender(env_->state(), id)) {
              resends_.reap();
              resends_.spawn(env_->file_resend(std::move(*tx), std::move(r)), "file-resend");
            }
          },
          [&](data::FileAck& a) {
            if (auto tx = data_sender(env_->state(), id)) env_->file_ack(*tx, a);
          },
          [&](data::TermData&) { env_->terminal_on_msg(id, m); },
          [&](data::TermAck&) { env_->terminal_on_msg(id, m); },
          [&](data::TermClose&) { env_->terminal_on_msg(id, m); },
          [&](data::ClipOffer&) { env_->clipboard_on_msg(id, m); },
          [&](data::ClipGet&) { env_->clipboard_on_msg(id, m); },
          [&](data::ClipDone&) { env_->clipboard_on_msg(id, m); },
          [&](data::DragOffer& d) { env_->dragdrop_on_msg(id, d); },
          // Everything else is for the host side or for features that do not
          // run during a play's loop.
          [&](auto&) {},
      },
      static_cast<wire::DataMsg::variant&>(m));
}

void HostMessages::on_policy(const data::SessionPolicy& p) {
  {
    auto& st = env_->state();
    std::lock_guard lock(st.plays_mu);
    auto it = st.plays.find(play_id_);
    if (it != st.plays.end()) {
      if (p.revision < it->second.revision) return;
      it->second.revision = p.revision;
      it->second.view_only = p.view_only;
    }
  }
  emit("play-policy", std::pair<std::uint64_t, bool>{play_id_, p.view_only});
}

void HostMessages::on_host_rate(const data::HostRate& r, Controller& controller,
                                rt::Clock::time_point& last_rate_change, std::uint32_t requested_kbps) {
  controller.set_host_rate(r.kbps);  // 0 clears it
  if (r.restart) last_rate_change = clock_.now();
  logger()->info("host encoder rate kbps={} restart={} requested={}", r.kbps, r.restart, requested_kbps);
}

void HostMessages::on_file_begin(const data::FileBegin& f) { files_.on_begin(f); }

void HostMessages::on_file_chunk(data::FileChunk f) { files_.on_chunk(std::move(f)); }

void HostMessages::on_file_end(const data::FileEnd& f) { files_.on_end(f); }

}  // namespace quillory::play::hold
