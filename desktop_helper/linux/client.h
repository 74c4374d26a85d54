#pragma once

// The app's sessions with the root service: the privacy lock, and (further
// down) the service session for input injection and KMS capture.
//
// The privacy lock: while it is held the
// service grabs every local keyboard and mouse, and the person at the
// computer can end it with the service's exit chord.
//
//   auto lock = linux::client::PrivacyLock::take();   // blocks for one round trip
//   if (!lock) return report("the service cannot grab the input: " + lock.error().message());
//   if (lock->exited()) …;        // ended at the computer (the exit chord, a user switch)
//   else if (!lock->is_alive()) …; // lost: the service went away or answered otherwise
//
// A poller thread "service-privacy" owns the connection and asks `state`
// every kPollInterval. A "state" reply with alive false sets exited() and
// then clears is_alive(), so a reader that sees is_alive() false after an
// exit also sees exited() true; a failed send or read, 20 s without a reply,
// an `err` or any other reply clear is_alive() alone. Dropping the lock
// wakes a waiting poller at once (one in the middle of a request finishes
// it first), joins it and closes the connection, which frees the devices;
// nothing is sent on drop.
//
// Thread-safety: one holder; exited() and is_alive() may be read from any
// thread. The holder and the poller share only the two flags and the stop
// signal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/rt/channel.h"
#include "base/rt/thread.h"
#include "core/input/uinput.h"
#include "desktop_helper/protocol/protocol.h"
#include "desktop_helper/unix/error.h"
#include "desktop_helper/unix/socket.h"

namespace quillory_desktop_helper::linux::client {

// The poller's pause between two `state` requests (the service gives up after 5 s).
inline constexpr std::chrono::milliseconds kPollInterval{250};

class PrivacyLock {
 public:
  // Connects (root-owner check), sends `privacy_lock`, reads the answer.
  // Fails with the connect or send error, the read error (among them the
  // service's refusal as Other with its text, and OtherUser), Other
  // kUnexpectedAnswer for any answer but `ok`, or the OS error when no thread
  // can be started. The socket argument exists for tests.
  static std::expected<PrivacyLock, unix::IoError> take(const std::filesystem::path& socket = unix::kSocketPath);

  PrivacyLock(PrivacyLock&&) noexcept = default;
  PrivacyLock& operator=(PrivacyLock&&) noexcept = default;
  // Ends the lock: stops and joins the poller.
  ~PrivacyLock() = default;

  bool exited() const { return flags_->exited.load(); }
  bool is_alive() const { return flags_->alive.load(); }

 private:
  struct Flags {
    std::atomic<bool> alive{true};
    std::atomic<bool> exited{false};
  };
  PrivacyLock() = default;

  std::shared_ptr<Flags> flags_;
  quillory_base::rt::Thread poller_;  // last: joined before the flags go
};

// ---- The service session ------------------------------------------------------
//
// One long-lived connection for input injection or a KMS capture: a bounded
// queue that any thread fills without waiting, and a worker thread
// "service-client" that writes the queued requests and probes the service
// with `state` after every kProbeInterval of quiet.
//
//   auto input = linux::client::DesktopInput::create();   // the service, or in process
//   input->pointer(0.5, 0.5);                             // never blocks
//
//   auto capture = linux::client::start_kms_capture(1920, 1080, 60, 8000, "rtp://127.0.0.1:5004", true);
//   capture->set_bitrate(12000);
//
// A session ends for good (is_alive() false) when a write or read fails, a
// reply takes over 20 s, the service answers `err`, a `state` with alive
// false or anything unexpected, or a request that must not be lost cannot be
// queued; ending writes one `flush_held` and closes the connection. It never
// restarts itself. Dropping it clears the alive flag, drops the queue (what
// is still queued is not written) and joins the worker, which finishes the
// write or read in hand first.
//
// Thread-safety: queue(), is_alive() and build_gen() from any thread; the
// worker alone uses the connection. No lock but the queue's own.

// Requests that can wait in a session's queue.
inline constexpr std::size_t kQueueCapacity = 256;
// A session probes the service after this much quiet (the service gives up after 5 s).
inline constexpr std::chrono::milliseconds kProbeInterval{100};
// Largest relative motion or scroll delta the service takes.
inline constexpr double kMaxDelta = 32767;
// Set to exactly "0", the app injects input in process even with a service.
inline constexpr const char kServiceInputVariable[] = "QUILLORY_SERVICE_INPUT";
inline constexpr const char kBadCaptureRequest[] = "a bad capture request";

enum class SessionMode : std::uint8_t {
  RequestReply,  // every request is answered (capture)
  Streaming,     // requests are written without replies; only probes are answered (input)
};

class Remote {
 public:
  // Writes `first` on `conn` (and in RequestReply mode reads its reply, which
  // must be `ok`: else Other kUnexpectedAnswer), then starts the worker.
  // Errors: the write or read error, or the OS error of the thread.
  static std::expected<Remote, unix::IoError> start(unix::Stream conn, protocol::Request first, SessionMode mode);

  Remote(Remote&&) noexcept = default;
  Remote& operator=(Remote&&) noexcept;
  ~Remote();

  // Queues `request` without waiting. A dead session discards it. A full
  // queue discards a pointer, relative motion or scroll and keeps the
  // session; any other request that cannot be queued ends the session.
  void queue(protocol::Request request);
  bool is_alive() const { return shared_ && shared_->alive.load(); }
  // The `build_gen` of the latest `state` reply (0 before one).
  std::uint32_t build_gen() const { return shared_ ? shared_->build_gen.load() : 0; }

 private:
  struct Shared {
    std::atomic<bool> alive{true};
    std::atomic<std::uint32_t> build_gen{0};
  };
  Remote() = default;
  void end();

  std::shared_ptr<Shared> shared_;
  std::optional<quillory_base::rt::Sender<protocol::Request>> tx_;
  quillory_base::rt::Thread worker_;
};

// The app's input injection: through a streaming service session when the
// service is there and allowed, else through its own uinput (or XTest)
// device. Each operation is checked as the service would (protocol::validate)
// before it is queued: positions clamped into 0..1, deltas into ±kMaxDelta,
// buttons above 2 sent as 2; non-finite values and key codes the service
// refuses are dropped, so one bad viewer event cannot end the session.
class DesktopInput {
 public:
  // No service socket, or $QUILLORY_SERVICE_INPUT "0": in process, silently.
  // A service that cannot be connected or started: the warning "desktop
  // service input unavailable" and in process. Fails only when the
  // in-process device cannot be made either. The arguments exist for tests.
  static std::expected<DesktopInput, quillory_core::input::uinput::OpenError> create(
      const std::filesystem::path& socket = unix::kSocketPath, quillory_core::input::uinput::Options devices = {});

  DesktopInput(DesktopInput&&) noexcept = default;
  DesktopInput& operator=(DesktopInput&&) noexcept = default;

  void pointer(double x, double y);
  void pointer_relative(double dx, double dy);
  void button(std::uint8_t button, bool down);
  void scroll(double dx, double dy);
  void key(std::uint32_t code, bool down);
  void type_char(char32_t c);
  void flush_held();

  bool uses_service() const { return std::holds_alternative<Remote>(impl_); }
  // The service session (when it is one), for its state.
  const Remote* session() const { return std::get_if<Remote>(&impl_); }

 private:
  using Local = std::unique_ptr<quillory_core::input::uinput::DesktopInput>;
  explicit DesktopInput(Local local) : impl_(std::move(local)) {}
  explicit DesktopInput(Remote remote) : impl_(std::move(remote)) {}
  void send(protocol::Request request);
  std::variant<Local, Remote> impl_;
};

// A KMS capture in the service; dropping it ends the capture.
class CaptureHandle {
 public:
  explicit CaptureHandle(Remote session) : session_(std::move(session)) {}
  // Queues `set_bitrate`; a rate the service would refuse is not sent. Never blocks.
  void set_bitrate(std::uint32_t kbps);
  // Queues `request_idr`. Never blocks.
  void request_idr();
  bool is_alive() const { return session_.is_alive(); }
  // The capture's build generation from the latest `state` (it grows at each restart of the encoder).
  std::uint32_t build_gen() const { return session_.build_gen(); }

 private:
  Remote session_;
};

// Starts a KMS capture that sends H.264 RTP to `dest` ("rtp://127.0.0.1:<port>",
// a query part is dropped); width and height are made even. Fails with Other
// kBadCaptureRequest before connecting when the request is out of the
// protocol's limits, else with the connect error or Remote::start's.
// Blocks for the connect and the first round trip: call from a blocking pool.
std::expected<CaptureHandle, unix::IoError> start_kms_capture(std::uint32_t width, std::uint32_t height,
                                                              std::uint32_t fps, std::uint32_t kbps,
                                                              const std::string& dest, bool low_latency,
                                                              const std::filesystem::path& socket = unix::kSocketPath);

}  // namespace quillory_desktop_helper::linux::client
