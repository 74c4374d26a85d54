#include "app/viewer/io_cmds/mic.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <stop_token>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "app/shared/audio_io/audio_io.h"
#include "app/shared/i18n/i18n.h"
#include "base/log/log.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"
#include "base/short_names.h"

namespace quillory::io_cmds {
namespace {

namespace wire = quillory_core::service::wire;
using Async = boost::asio::awaitable<commands::Result>;
using Slot = std::shared_ptr<state::Locked<std::optional<process::OwnedChild>>>;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory::io_cmds::mic");
  return log;
}

struct PlayParts {
  rt::Sender<wire::DataMsg> data_tx;
  Slot mic;
  std::shared_ptr<rt::ThreadSet> readers;
};

std::optional<PlayParts> play_parts(state::AppState& state, std::uint64_t id) {
  std::lock_guard lock(state.plays_mu);
  auto it = state.plays.find(id);
  if (it == state.plays.end()) return std::nullopt;
  return PlayParts{it->second.data_tx, it->second.mic, it->second.readers};
}

// A recorder that has exited (and is reaped now) no longer holds the slot.
bool still_running(process::OwnedChild& child) {
  auto state = child.get().try_wait();
  return state && !state->has_value();
}

}  // namespace

void forward_microphone(quillory_base::proc::Fd pipe, rt::Sender<wire::DataMsg> tx, boost::asio::any_io_executor ex,
                        std::stop_token stop) {
  std::vector<std::uint8_t> buf(kMicChunkBytes);
  while (!stop.stop_requested()) {
    const ssize_t n = ::read(pipe.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    wire::DataMsg msg = wire::data::Audio{.data = std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
    auto sending = rt::spawn(ex, tx.send(std::move(msg)), "mic-send");
    std::stop_callback cancel(stop, [&sending] { sending.cancel(); });
    try {
      if (!sending.block()) return;
    } catch (const std::runtime_error&) {
      return;  // cancelled: the owner stops the thread
    }
  }
}

Async mic_start(state::AppState& state, std::uint64_t id) {
  auto parts = play_parts(state, id);
  if (!parts) co_return commands::fail(i18n::t("err.session"));
  std::optional<quillory_base::proc::Fd> out;
  {
    std::lock_guard lock(parts->mic->mu);
    auto& slot = parts->mic->value;
    if (slot && still_running(*slot)) co_return commands::ok_null();
    slot.reset();
    std::optional<process::OwnedChild> recorder;
    for (const auto& plan : audio_io::recorder_plans()) {
      auto child = audio_io::spawn(plan, /*with_stdin=*/false);
      if (child) {
        recorder = std::move(*child);
        break;
      }
    }
    if (!recorder) {
      logger()->warn("mic: no recorder could start");
      co_return commands::fail(i18n::t("err.micRecorder"));
    }
    out = recorder->get().take_stdout();
    if (!*out) co_return commands::fail(i18n::t("err.micOutput"));  // the recorder goes with `recorder`
    logger()->info("mic on: sending the microphone to the host (play: {})", id);
    slot = std::move(recorder);
  }
  auto ex = co_await boost::asio::this_coro::executor;
  try {
    // One of the play's readers: it ends when the recorder's output ends or
    // the play's channel closes.
    parts->readers->start("mic-forward", [pipe = std::make_shared<quillory_base::proc::Fd>(std::move(*out)),
                                          tx = parts->data_tx, ex](std::stop_token stop) {
      forward_microphone(std::move(*pipe), tx, ex, std::move(stop));
    });
  } catch (const std::system_error& e) {
    logger()->warn("mic: reader thread did not start: {}", e.what());
  }
  co_return commands::ok_null();
}

Async mic_stop(state::AppState& state, std::uint64_t id) {
  auto parts = play_parts(state, id);
  if (!parts) co_return commands::ok_null();
  std::optional<process::OwnedChild> recorder;
  {
    std::lock_guard lock(parts->mic->mu);
    recorder = std::move(parts->mic->value);
    parts->mic->value.reset();
  }
  recorder.reset();  // killed and reaped: the reader sees end of stream
  (void)co_await parts->data_tx.send(wire::DataMsg(wire::data::AudioEnd{}));
  co_return commands::ok_null();
}

void install_mic_commands(commands::Dispatcher& d) {
  d.set_async("mic_start", [](commands::Call c) -> Async {
    co_return co_await mic_start(c.state(), c.arg<std::uint64_t>("id"));
  });
  d.set_async("mic_stop", [](commands::Call c) -> Async {
    co_return co_await mic_stop(c.state(), c.arg<std::uint64_t>("id"));
  });
  d.set_async("camera_start", [](commands::Call) -> Async { co_return commands::fail(i18n::t("err.cameraHost")); });
  d.set_async("camera_stop", [](commands::Call) -> Async { co_return commands::ok_null(); });
}

}  // namespace quillory::io_cmds
