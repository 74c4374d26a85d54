#pragma once

// The unattended host's back-end for an ordinary Linux PC: the host name from
// /etc/hostname, the screen size from the KMS screen probe, screen capture
// through KMS, input through uinput; no sound, no microphone.
//
//   auto backend = std::make_shared<backend::LinuxBackend>();
//   auto capturer = backend->capturer();   // a KmsCapturer: nothing runs until set
//   backend->host_name();        // "Linux" when /etc/hostname is empty or unreadable
//   backend->screen_size();      // blocking thread only; 1920 x 1080 when the probe gives nothing
//
// LinuxBackend is shared by every task of the unattended host; its one piece
// of state, the screen sizes probed so far per capture card, sits behind a
// lock that is never held across a probe.
//
// The input sink: the viewer input events of the unattended host's sessions,
// injected through one DesktopInput.
//
//   backend::UinputSink sink;                 // nothing opened yet
//   sink.apply(wire::InputEvent{wire::event::Key{30, true}});   // opens on first use
//
// The device is made on the first event only. When that fails, "host: no
// input" is logged once (warning, field error: what is missing, in the
// daemon's terms, see uinput_problem) and every event of the sink's life is
// dropped: there is no second attempt, even when uinput appears later; the
// sink's trouble() then tells the viewer. Of the ten event kinds six are
// injected; the controller kinds and gestures are ignored. Dropping the sink
// releases whatever its device still holds.
//
// Thread-safety: none; the unattended host's input worker is its one caller.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/input/uinput.h"
#include "desktop_helper/linux/capture.h"
#include "core/service/wire.h"
#include "desktop_helper/unix/host/backend.h"

namespace quillory_desktop_helper::linux::backend {

class UinputSink : public unix::host::InputSink {
 public:
  // `devices` is where the DesktopInput comes from (defaults: the real ones).
  explicit UinputSink(quillory_core::input::uinput::Options devices = {}) : options_(std::move(devices)) {}
  UinputSink(const UinputSink&) = delete;
  UinputSink& operator=(const UinputSink&) = delete;

  // Injects one event; no result, errors dropped.
  void apply(const quillory_core::service::wire::InputEvent& event) override;
  // kNoInputText with the problem once the device could not be made.
  std::string trouble() const override { return trouble_; }

 private:
  quillory_core::input::uinput::Options options_;
  bool tried_ = false;
  std::unique_ptr<quillory_core::input::uinput::DesktopInput> input_;
  std::string trouble_;
};

// What keeps the root daemon from injecting through `path`, for its log: a
// missing device or module, uinput switched off, or the refusal itself. The
// daemon has no display of its own, so XTest is left out of it.
std::string uinput_problem(const quillory_core::input::uinput::OpenError& error, std::string_view path);

// The viewer's texts of a session the host cannot serve fully; the
// placeholder is the reason (a start error, ffmpeg's line, the encoder's
// label, the input problem).
inline constexpr const char kNoCaptureText[] = "The host cannot capture its screen ({}).";
inline constexpr const char kCaptureFailedText[] = "The host's screen capture fails ({}).";
// The text the app's own host sends when no encoder worked, with the encoder tried.
inline constexpr const char kEncodeFailedText[] = "Video encoder failed to start — no encoder worked; tried ({})";
inline constexpr const char kNoInputText[] =
    "The host cannot take keyboard or mouse input ({}). You can watch, but not control it.";

// The capture of one unattended session through KMS: at most one running
// capture (capture::Kms), started with the request's size and frame rate.
// A new size or rate replaces it; the same with another bitrate changes its
// rate (a change of a tenth or more, no sooner than 2 s after its last start,
// restarts the child); the video port of the first start is kept.
class KmsCapturer : public unix::host::Capturer {
 public:
  // Frame rate and bitrate of a request that leaves them to the host.
  static constexpr std::uint32_t kDefaultFps = 30;
  static constexpr std::uint32_t kDefaultKbps = 6000;

  explicit KmsCapturer(capture::Options options = {}) : options_(std::move(options)) {}

  // Starts, adjusts or replaces the capture; a failed start is logged
  // ("host: no KMS capture", field error) and the next set tries again.
  void set(const quillory_core::service::wire::StreamReq& req, std::uint16_t video_port) override;
  // Kms::keep_alive on the running capture; nothing without one.
  void keep_alive() override;
  // After a failed start kNoCaptureText (nothing to capture with) or
  // kCaptureFailedText with the error; while the running capture's children
  // end without a picture kEncodeFailedText or kCaptureFailedText; else empty.
  std::string trouble() const override;

  // The running capture (tests).
  const capture::Kms* running() const { return kms_ ? &*kms_ : nullptr; }

 private:
  capture::Options options_;
  std::optional<capture::Kms> kms_;
  std::uint32_t width_ = 0, height_ = 0, fps_ = 0;  // of the running capture's start
  std::string start_error_;  // of the last set that found no capture running
};

// What LinuxBackend asks of the machine's screen.
struct Probes {
  // The DRM card the screen is on.
  std::function<std::string()> card;
  // The screen size on `card` (a child process, up to seconds); none when
  // unknown.
  std::function<std::optional<unix::host::ScreenSize>(const std::string& card)> screen;
};

// The probes of the KMS capture: the screen's card (display_card) and the
// one-frame screen probe of the process's ffmpeg; no size without one.
Probes kms_probes();

class LinuxBackend : public unix::host::Backend {
 public:
  explicit LinuxBackend(Probes probes = kms_probes(), quillory_core::input::uinput::Options input = {});

  // /etc/hostname trimmed; "Linux" when that is empty or unreadable.
  std::string host_name() override;
  // The probed size of the screen's card, kept per card once a probe gave
  // one; 1920 x 1080 while none has. Blocks: never on a runtime worker.
  unix::host::ScreenSize screen_size() override;
  // A new KmsCapturer without a running capture.
  std::unique_ptr<unix::host::Capturer> capturer() override;
  // A UinputSink that opens its device on the first event.
  std::unique_ptr<unix::host::InputSink> input() override;

 private:
  Probes probes_;
  quillory_core::input::uinput::Options input_;
  std::mutex mu_;
  std::map<std::string, unix::host::ScreenSize> sizes_;  // guarded by mu_
};

// The host name in `contents` of a hostname file: trimmed, "Linux" when empty.
std::string host_name_from(std::string_view contents);

}  // namespace quillory_desktop_helper::linux::backend
