#pragma once

// One host session's Wayland or KMS capture: the capture that runs with the
// request it serves, and the start in flight. Each start is numbered; a start
// that a newer one or the session's end overtook never installs its capture.
//
//   auto n = state->begin(request);                 // the stream start
//   …                                               // the capture task:
//   if (!state->current(n)) co_return;
//   if (auto old = state->take()) co_await std::move(*old).stop();
//   if (auto back = state->publish(n, std::move(capture))) co_await std::move(*back).stop();
//
//   state->try_restream(changed);   // bitrate / loss recovery live, or the request back
//   state->request_keyframe();      // the session's media NACK
//   co_await end_session(*state);   // the session's end
//
// Thread-safety: every member may be called from any thread; the slot's one
// mutex is held only for short steps (never across a stop, a D-Bus call or a
// wait). The generation counter is atomic and read without the lock; a start
// moves it on under the lock, the session's end without it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/host/hosting/linux_capture.h"
#include "core/service/wire.h"

namespace quillory::host::handlers::linux_capture_state {

namespace wire = quillory_core::service::wire;
using linux_capture::LinuxCapture;

// A change taken by the running capture without a restart.
struct AppliedLive {
  bool bitrate_set = false;  // a bitrate was set on the encoder
  bool operator==(const AppliedLive&) const = default;
};
// Applied live, or the request handed back: the caller restarts the stream.
using Restream = std::variant<AppliedLive, wire::StreamReq>;

class LinuxCaptureState {
 public:
  // Registers a start of `request`; its generation number. The running capture is not touched.
  std::uint64_t begin(wire::StreamReq request);
  // Installs `capture` when its start is still current (none back), applying
  // a live change queued meanwhile; else gives it back for the caller to stop.
  std::optional<LinuxCapture> publish(std::uint64_t generation, LinuxCapture capture);
  // The running capture, for the caller to stop. The pending start stays.
  std::optional<LinuxCapture> take();
  // Asks the running capture for a key frame; nothing while none runs.
  void request_keyframe();
  // Applies a change of only the bitrate and the loss recovery to the running
  // capture (and queues it for a pending start); any other change, a changed
  // display or nothing running hands the request back.
  Restream try_restream(wire::StreamReq request);

  std::uint64_t generation() const { return counter_.load(); }
  // Whether no newer start nor the session's end came after start `generation`.
  bool current(std::uint64_t generation) const { return counter_.load() == generation; }
  // Overtakes every start in flight (the session's end).
  void invalidate() { counter_.fetch_add(1); }

  // For the session list and tests.
  bool running() const;
  bool pending() const;
  // The request the running capture serves.
  std::optional<wire::StreamReq> running_request() const;

 private:
  struct Queued {
    bool bitrate = false;
    std::uint32_t kbps = 0;
    bool short_gop = false;
  };
  struct Pending {
    wire::StreamReq request;
    std::uint64_t generation = 0;
    std::optional<Queued> queued;
  };
  struct Running {
    wire::StreamReq request;
    LinuxCapture capture;
  };

  std::atomic<std::uint64_t> counter_{0};
  mutable std::mutex mu_;
  std::optional<Running> running_;  // guarded by mu_
  std::optional<Pending> pending_;  // guarded by mu_
};

// The orderly end of a session: overtakes a start in flight, then takes the
// running capture and awaits its stop.
boost::asio::awaitable<void> end_session(LinuxCaptureState& state);

// The same for a session that ends without its close step: the stop runs as
// a detached task on `executor` (without one the capture is dropped here).
void end_session_later(LinuxCaptureState& state, const boost::asio::any_io_executor& executor);

}  // namespace quillory::host::handlers::linux_capture_state
