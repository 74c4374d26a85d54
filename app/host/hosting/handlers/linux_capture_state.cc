#include "app/host/hosting/handlers/linux_capture_state.h"

#include <utility>

#include "app/host/hosting/handlers/stream_context/live_changes.h"
#include "base/log/log.h"
#include "base/rt/task.h"
#include "base/short_names.h"

namespace quillory::host::handlers::linux_capture_state {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_app::host::handlers");
  return log;
}

boost::asio::awaitable<void> stop_detached(LinuxCapture capture) { co_await std::move(capture).stop(); }

}  // namespace

std::uint64_t LinuxCaptureState::begin(wire::StreamReq request) {
  std::optional<Pending> dropped;
  std::lock_guard lock(mu_);
  // Numbered under the lock, so that the pending start is always the newest
  // one: two starts racing each other can no longer leave the older one
  // pending, which the newer one's publish would refuse.
  const std::uint64_t generation = counter_.fetch_add(1) + 1;
  dropped = std::exchange(pending_, Pending{.request = std::move(request), .generation = generation, .queued = {}});
  return generation;
}

std::optional<LinuxCapture> LinuxCaptureState::publish(std::uint64_t generation, LinuxCapture capture) {
  std::optional<Running> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  if (counter_.load() != generation || !pending_ || pending_->generation != generation) return std::move(capture);
  Pending start = std::move(*pending_);
  pending_.reset();
  if (start.queued) {
    if (start.queued->bitrate) (void)capture.set_bitrate(start.queued->kbps);
    capture.set_short_gop(start.queued->short_gop);  // nothing on the KMS kind
  }
  dropped = std::exchange(running_, Running{.request = std::move(start.request), .capture = std::move(capture)});
  return std::nullopt;
}

std::optional<LinuxCapture> LinuxCaptureState::take() {
  std::optional<Running> running;
  {
    std::lock_guard lock(mu_);
    running = std::exchange(running_, std::nullopt);
  }
  if (!running) return std::nullopt;
  return std::move(running->capture);
}

void LinuxCaptureState::request_keyframe() {
  std::lock_guard lock(mu_);
  if (running_) running_->capture.request_keyframe();
}

Restream LinuxCaptureState::try_restream(wire::StreamReq request) {
  std::lock_guard lock(mu_);
  if (!running_) return request;
  const wire::StreamReq& old = pending_ ? pending_->request : running_->request;
  const RequestChange change = request_change(old, request);
  if (!change.live_applicable()) return request;
  const bool short_gop = request.loss_recovery != wire::LossRecovery::Normal;
  bool applied = false;
  if (request.bitrate_kbps != 0) applied = running_->capture.set_bitrate(request.bitrate_kbps);
  running_->capture.set_short_gop(short_gop);
  if (!pending_) {
    running_->request = request;
  } else {
    const Queued before = pending_->queued.value_or(Queued{});
    pending_->queued = Queued{.bitrate = before.bitrate || request.bitrate_kbps != 0,
                              .kbps = request.bitrate_kbps != 0 ? request.bitrate_kbps : before.kbps,
                              .short_gop = short_gop};
    running_->request.bitrate_kbps = request.bitrate_kbps;
    running_->request.loss_recovery = request.loss_recovery;
    pending_->request = request;
  }
  logger()->info("wayland restream applied live on the in-process pipeline bitrate_kbps={} applied={} recovery={}",
                 request.bitrate_kbps, applied, quillory_base::json::name_of(request.loss_recovery));
  return AppliedLive{.bitrate_set = applied};
}

bool LinuxCaptureState::running() const {
  std::lock_guard lock(mu_);
  return running_.has_value();
}

bool LinuxCaptureState::pending() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

std::optional<wire::StreamReq> LinuxCaptureState::running_request() const {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return running_->request;
}

boost::asio::awaitable<void> end_session(LinuxCaptureState& state) {
  state.invalidate();
  auto capture = state.take();
  if (capture) co_await std::move(*capture).stop();
}

void end_session_later(LinuxCaptureState& state, const boost::asio::any_io_executor& executor) {
  state.invalidate();
  auto capture = state.take();
  if (!capture || !executor) return;
  // Detached: the session that held the capture is gone and its stop must
  // run to its end; it owns the capture by value and nothing shorter than the
  // runtime outlives it.
  rt::spawn(executor, stop_detached(std::move(*capture)), "linux-capture-stop").detach();
}

}  // namespace quillory::host::handlers::linux_capture_state
