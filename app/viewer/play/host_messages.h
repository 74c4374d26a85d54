#pragma once

// The host's side messages during a play: each DataMsg that the play's loop
// decodes becomes a UI event, a control line for the renderer, a change of
// the loop's own state, or a call into the feature that owns it. Incoming
// file transfers of the play are kept here.
//
//   hold::HostMessages host(play_id, env, render_input, rumble_tx, clock, executor);
//   host.dispatch(std::move(msg), controller, last_rate_change, req.bitrate_kbps);
//   co_await host.stop();                       // the loop's end: the resends still running
//
// Replies to the host go through send_back (hold.h), behind the side
// messages the UI queued. Incoming files go through the play's
// files::receive::Inbox: saves and finished clipboard claims run on the
// blocking pool under a save permit; the loop never waits for them. The
// resends the host asks for (FileResend) run as tasks of their own, kept
// until the loop's end stops them (stop()) or this goes.
//
// Not thread-safe: owned by the play's loop and called only from its task.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>

#include "app/shared/files/inbox.h"
#include "app/viewer/play/play_env.h"
#include "app/viewer/play/renderer_control.h"
#include "base/rt/channel.h"
#include "base/rt/clock.h"
#include "base/rt/task_set.h"
#include "core/adapt/controller.h"

namespace quillory::play::hold {

// (pad slot, large motor, small motor) for the controller forwarding.
using RumbleTriple = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;
using RumbleSender = quillory_base::rt::Sender<RumbleTriple>;
using RenderInput = renderer_control::RenderInput;

// "cursor 0.50000 0.25000\n": two fractions with exactly five decimals.
std::string cursor_line(float x, float y);
// "cursorimg <w> <h> <hot x> <hot y> <base64 of the PNG>\n" (standard
// alphabet, padded).
std::string cursor_image_line(const wire::data::CursorShape& shape);

class HostMessages {
 public:
  HostMessages(std::uint64_t play_id, std::shared_ptr<PlayEnv> env, std::shared_ptr<RenderInput> render_input,
               RumbleSender rumble, quillory_base::rt::Clock& clock, boost::asio::any_io_executor executor);

  // Handles one message; never ends the play. `last_rate_change` is set to
  // now by a restarting HostRate; `requested_kbps` is the loop's current rate.
  void dispatch(wire::DataMsg m, quillory_core::adapt::controller::Controller& controller,
                quillory_base::rt::Clock::time_point& last_rate_change, std::uint32_t requested_kbps);

  files::receive::Inbox& files() { return files_; }

  // Cancels the resends still running and completes once each has ended.
  boost::asio::awaitable<void> stop();

 private:
  void emit_json(std::string_view name, std::string json) { env_->emit(name, std::move(json)); }
  template <class T>
  void emit(std::string_view name, const T& payload);
  void line(std::string_view text);
  void on_policy(const wire::data::SessionPolicy& m);
  void on_file_begin(const wire::data::FileBegin& m);
  void on_file_chunk(wire::data::FileChunk m);
  void on_file_end(const wire::data::FileEnd& m);
  void on_host_rate(const wire::data::HostRate& m, quillory_core::adapt::controller::Controller& controller,
                    quillory_base::rt::Clock::time_point& last_rate_change, std::uint32_t requested_kbps);
  std::string peer() const { return std::to_string(play_id_); }

  std::uint64_t play_id_;
  std::shared_ptr<PlayEnv> env_;
  std::shared_ptr<RenderInput> render_input_;
  RumbleSender rumble_;
  quillory_base::rt::Clock& clock_;
  boost::asio::any_io_executor executor_;
  files::receive::Inbox files_;
  quillory_base::rt::TaskSet resends_;  // last: cancelled before what they use goes
};

}  // namespace quillory::play::hold
