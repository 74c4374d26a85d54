#include "desktop_helper/linux/client.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/recv_within.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "desktop_helper/unix/client.h"

namespace quillory_desktop_helper::linux::client {

namespace protocol = quillory_desktop_helper::protocol;
using unix::ErrorKind;
using unix::IoError;

namespace {

// Asks `state` until the lock ends; returns whether the service ended it.
bool poll_state(const unix::Stream& conn, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
    if (stop.stop_requested()) return false;
    if (!unix::send(conn, protocol::Request{protocol::State{}})) return false;
    auto reply = unix::client::read_reply(conn);
    if (!reply) return false;
    const auto* state = std::get_if<protocol::StateInfo>(&*reply);
    if (state == nullptr) return false;
    if (!state->alive) return true;
  }
}

}  // namespace

std::expected<PrivacyLock, IoError> PrivacyLock::take(const std::filesystem::path& socket) {
  auto stream = unix::connect(socket);
  if (!stream) return std::unexpected(stream.error());
  auto reply = unix::client::ask(*stream, protocol::Request{protocol::PrivacyLock{}});
  if (!reply) return std::unexpected(reply.error());
  if (!std::holds_alternative<protocol::Ok>(*reply))
    return std::unexpected(IoError::make(ErrorKind::Other, unix::kUnexpectedAnswer));

  PrivacyLock lock;
  lock.flags_ = std::make_shared<Flags>();
  try {
    lock.poller_ = quillory_base::rt::Thread(
        "service-privacy",
        [flags = lock.flags_, conn = std::make_shared<unix::Stream>(std::move(*stream))](std::stop_token stop) {
          if (poll_state(*conn, stop)) flags->exited.store(true);
          flags->alive.store(false);
          conn->reset();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code()));
  }
  return lock;
}

// ---- Service session ----------------------------------------------------------

namespace {

namespace uinput = quillory_core::input::uinput;
using Clock = std::chrono::steady_clock;

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::client");
  return log;
}

// What the worker takes from the queue: a request, a probe after quiet, or the end.
struct Taken {
  std::optional<protocol::Request> request;  // none: a probe
  bool closed = false;
};

// Waits up to kProbeInterval for a queued request, on a private io_context of the worker.
Taken take(rt::Receiver<protocol::Request>& rx, asio::io_context& ioc) {
  if (auto r = rx.try_recv()) return {std::move(*r), false};
  else if (r.error() == rt::TryRecvError::Closed) return {std::nullopt, true};
  std::optional<std::optional<std::optional<protocol::Request>>> got;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto r = co_await rt::recv_within(rt::system_clock(), kProbeInterval, rx);
        got.emplace(std::move(r));
      },
      asio::detached);
  ioc.run();
  ioc.restart();
  if (!got || !*got) return {};  // time-out: probe
  if (!**got) return {std::nullopt, true};
  return {std::move(***got), false};
}

// Reads the answer to a probe or request; false ends the session.
bool answered(const unix::Stream& conn, std::atomic<std::uint32_t>& build_gen) {
  auto reply = unix::client::read_reply(conn);
  if (!reply) return false;
  if (std::holds_alternative<protocol::Ok>(*reply)) return true;
  const auto* state = std::get_if<protocol::StateInfo>(&*reply);
  if (state == nullptr) return false;
  build_gen.store(state->build_gen);
  return state->alive;
}

void run_session(unix::Stream& conn, rt::Receiver<protocol::Request>& rx, SessionMode mode,
                 std::atomic<bool>& alive, std::atomic<std::uint32_t>& build_gen) {
  asio::io_context ioc(1);
  auto last_probe = Clock::now();
  while (alive.load()) {
    Taken taken = take(rx, ioc);
    if (taken.closed || !alive.load()) return;
    if (mode == SessionMode::Streaming && taken.request) {
      if (!unix::send(conn, *taken.request)) return;
      if (Clock::now() - last_probe < kProbeInterval) continue;
    }
    last_probe = Clock::now();
    const protocol::Request out =
        mode == SessionMode::Streaming || !taken.request ? protocol::Request{protocol::State{}} : *taken.request;
    if (!unix::send(conn, out)) return;
    if (!answered(conn, build_gen)) return;
  }
}

bool droppable(const protocol::Request& r) {
  return std::holds_alternative<protocol::Pointer>(r) || std::holds_alternative<protocol::PointerRelative>(r) ||
         std::holds_alternative<protocol::Scroll>(r);
}

double clamp_delta(double v) { return std::clamp(v, -kMaxDelta, kMaxDelta); }

}  // namespace

std::expected<Remote, IoError> Remote::start(unix::Stream conn, protocol::Request first, SessionMode mode) {
  if (auto w = unix::send(conn, first); !w) return std::unexpected(w.error());
  if (mode == SessionMode::RequestReply) {
    auto reply = unix::client::read_reply(conn);
    if (!reply) return std::unexpected(reply.error());
    if (!std::holds_alternative<protocol::Ok>(*reply))
      return std::unexpected(IoError::make(ErrorKind::Other, unix::kUnexpectedAnswer));
  }
  auto [tx, rx] = rt::Channel<protocol::Request>::bounded(kQueueCapacity);
  Remote remote;
  remote.shared_ = std::make_shared<Shared>();
  remote.tx_.emplace(std::move(tx));
  try {
    remote.worker_ = rt::Thread(
        "service-client", [shared = remote.shared_, conn = std::make_shared<unix::Stream>(std::move(conn)),
                           rx = std::make_shared<rt::Receiver<protocol::Request>>(std::move(rx)), mode] {
          try {
            run_session(*conn, *rx, mode, shared->alive, shared->build_gen);
          } catch (const std::exception& e) {
            logger()->error("service session: the worker failed error={}", e.what());
          }
          (void)unix::send(*conn, protocol::Request{protocol::FlushHeld{}});
          shared->alive.store(false);
          conn->reset();
        });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::os(e.code()));
  }
  return remote;
}

void Remote::end() {
  if (!shared_) return;
  shared_->alive.store(false);
  tx_.reset();  // a waiting worker wakes: the queue is closed
  worker_.join();
}

Remote& Remote::operator=(Remote&& other) noexcept {
  if (this != &other) {
    end();
    shared_ = std::move(other.shared_);
    tx_ = std::move(other.tx_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

Remote::~Remote() { end(); }

void Remote::queue(protocol::Request request) {
  if (!is_alive() || !tx_) return;
  const bool may_drop = droppable(request);
  auto sent = tx_->try_send(std::move(request));
  if (sent) return;
  if (sent.error() == rt::TrySendError::Full && may_drop) return;  // a lost motion costs less than the session
  shared_->alive.store(false);
}

std::expected<DesktopInput, uinput::OpenError> DesktopInput::create(const std::filesystem::path& socket,
                                                                     uinput::Options devices) {
  const auto setting = quillory_base::sys::env(kServiceInputVariable);
  if (unix::client::available(socket) && !(setting && *setting == "0")) {
    auto conn = unix::connect(socket);
    std::expected<Remote, IoError> remote = conn ? Remote::start(std::move(*conn), protocol::Request{protocol::FlushHeld{}},
                                                                 SessionMode::Streaming)
                                                 : std::unexpected(conn.error());
    if (remote) return DesktopInput(std::move(*remote));
    logger()->warn("desktop service input unavailable error={}", remote.error().message());
  }
  auto local = uinput::DesktopInput::create(std::move(devices));
  if (!local) return std::unexpected(local.error());
  return DesktopInput(std::move(*local));
}

void DesktopInput::send(protocol::Request request) {
  if (!protocol::validate(request)) return;
  std::visit(quillory_base::Overload{
                 [&](Remote& r) { r.queue(std::move(request)); },
                 [&](Local& local) {
                   std::visit(quillory_base::Overload{
                                  [&](const protocol::Pointer& p) { local->pointer(p.x, p.y); },
                                  [&](const protocol::PointerRelative& p) { local->pointer_relative(p.dx, p.dy); },
                                  [&](const protocol::Button& b) { local->button(b.button, b.down); },
                                  [&](const protocol::Scroll& p) { local->scroll(p.dx, p.dy); },
                                  [&](const protocol::Key& k) { local->key(static_cast<std::uint16_t>(k.code), k.down); },
                                  [&](const protocol::Char& c) { local->type_char(c.c); },
                                  [&](const protocol::FlushHeld&) { local->flush_held(); },
                                  [](const auto&) {},
                              },
                              static_cast<protocol::Request::variant&>(request));
                 },
             },
             impl_);
}

void DesktopInput::pointer(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  send(protocol::Pointer{std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)});
}
void DesktopInput::pointer_relative(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  send(protocol::PointerRelative{clamp_delta(dx), clamp_delta(dy)});
}
void DesktopInput::button(std::uint8_t button, bool down) {
  send(protocol::Button{std::min<std::uint8_t>(button, 2), down});
}
void DesktopInput::scroll(double dx, double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  send(protocol::Scroll{clamp_delta(dx), clamp_delta(dy)});
}
void DesktopInput::key(std::uint32_t code, bool down) { send(protocol::Key{code, down}); }
void DesktopInput::type_char(char32_t c) { send(protocol::Char{c}); }
void DesktopInput::flush_held() { send(protocol::FlushHeld{}); }

void CaptureHandle::set_bitrate(std::uint32_t kbps) {
  protocol::Request r{protocol::SetBitrate{kbps}};
  if (protocol::validate(r)) session_.queue(std::move(r));
}

void CaptureHandle::request_idr() { session_.queue(protocol::RequestIdr{}); }

std::expected<CaptureHandle, IoError> start_kms_capture(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                        std::uint32_t kbps, const std::string& dest, bool low_latency,
                                                        const std::filesystem::path& socket) {
  protocol::CaptureStart c;
  c.width = width & ~1u;
  c.height = height & ~1u;
  c.fps = fps;
  c.bitrate_kbps = kbps;
  c.dest = dest.substr(0, dest.find('?'));
  c.codec = "h264";
  c.output_idx = 0;
  c.low_latency = low_latency;
  c.intra_refresh = false;
  c.short_gop = false;
  c.draw_mouse = true;
  c.encoder = "software";
  c.hdr = false;
  c.yuv444 = false;
  protocol::Request request{std::move(c)};
  if (!protocol::validate(request)) return std::unexpected(IoError::make(ErrorKind::Other, kBadCaptureRequest));
  auto conn = unix::connect(socket);
  if (!conn) return std::unexpected(conn.error());
  auto remote = Remote::start(std::move(*conn), std::move(request), SessionMode::RequestReply);
  if (!remote) return std::unexpected(remote.error());
  return CaptureHandle(std::move(*remote));
}

}  // namespace quillory_desktop_helper::linux::client
