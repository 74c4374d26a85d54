#pragma once

// The unattended host's back-end on a NanoKVM board: the attached
// computer's screen comes from the board's hardware H.264 (KvmCapturer, a
// "kvm-video" thread per capturer), its keyboard and mouse are the board's
// USB HID gadget (HidSink), its size is what the board's HDMI bridge reports.
//
//   auto backend = std::make_shared<nanokvm::NanoKvmBackend>("Desk PC", board);
//   auto capturer = backend->capturer();     // update::LIVE + 1
//   capturer->set(req, video_port);          // starts "kvm-video"; later sets publish changes only
//   capturer.reset();                        // the thread ends, update::LIVE - 1
//
// Every device path comes from one Devices record, so tests point them into
// a folder of their own. Sound and microphone come from the USB audio
// gadget (sound.h) unless QUILLORY_KVM_AUDIO is "0".
//
// Thread-safety: NanoKvmBackend holds only values fixed at construction and
// the shared client, so any thread may call it. A KvmCapturer or HidSink is
// used by its one owner thread; the capturer's video thread shares only the
// client and the watch channel with it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "desktop_helper/linux/nanokvm/devices.h"
#include "desktop_helper/linux/nanokvm/hid.h"
#include "desktop_helper/linux/nanokvm/local.h"
#include "desktop_helper/linux/nanokvm/sound.h"
#include "desktop_helper/linux/nanokvm/uac.h"
#include "desktop_helper/linux/nanokvm/video.h"
#include "desktop_helper/unix/host/backend.h"

namespace quillory_desktop_helper::linux::nanokvm {

namespace host = quillory_desktop_helper::unix::host;

inline constexpr const char kEncoderName[] = "NanoKVM (hardware H.264)";
inline constexpr const char kFeature[] = "kvm";
inline constexpr const char kAudioFeature[] = "kvm-audio";

// A positive unsigned 32-bit decimal number (one leading "+" allowed) in the
// text file at `path`, white space around it ignored; none when the file
// cannot be read, holds anything else, 0 or more than 4294967295.
std::optional<std::uint32_t> read_number(const std::filesystem::path& path);

// The USB audio gadget and sound card of `devices`.
uac::Gadget audio_gadget(const Devices& devices);
sound::Settings sound_settings(const Devices& devices);

// Video of one session; counted in update::LIVE for its whole life.
class KvmCapturer : public host::Capturer {
 public:
  explicit KvmCapturer(std::shared_ptr<local::Local> board, quillory_base::rt::Clock* clock = nullptr);
  ~KvmCapturer() override;
  KvmCapturer(const KvmCapturer&) = delete;
  KvmCapturer& operator=(const KvmCapturer&) = delete;

  // Publishes the wish to the video thread (which wakes only when it
  // differs from the last one), or starts the thread with it. No defaults
  // for 0 and no clamping here.
  void set(const host::wire::StreamReq& req, std::uint16_t video_port) override;

  // Whether the video thread runs (tests).
  bool running() const { return sender_.has_value(); }

 private:
  std::shared_ptr<local::Local> board_;
  quillory_base::rt::Clock* clock_;
  std::optional<quillory_base::rt::WatchSender<Want>> sender_;
  std::optional<quillory_base::rt::Thread> thread_;  // joined by the destructor after the sender is dropped
};

// Viewer input to the board's HID gadget, opened on the first event.
class HidSink : public host::InputSink {
 public:
  explicit HidSink(Devices devices = {}) : devices_(std::move(devices)) {}
  void apply(const host::wire::InputEvent& event) override;

 private:
  Devices devices_;
  std::optional<hid::Gadget> gadget_;
};

class NanoKvmBackend : public host::Backend {
 public:
  NanoKvmBackend(std::string host_name, std::shared_ptr<local::Local> board, Devices devices = {})
      : host_name_(std::move(host_name)), board_(std::move(board)), devices_(std::move(devices)) {}

  std::string host_name() override { return host_name_; }
  // The bridge's width and height files; both fall back to 1920 x 1080
  // when either gives no number.
  host::ScreenSize screen_size() override;
  // A new KvmCapturer; update::LIVE + 1.
  std::unique_ptr<host::Capturer> capturer() override;
  std::unique_ptr<host::InputSink> input() override;
  std::string encoder() override { return kEncoderName; }
  // "kvm", and "kvm-audio" while the USB microphone is usable.
  std::vector<std::string> features() override;
  // A new KvmSound (no thread until its first set); none when the audio is off.
  std::unique_ptr<host::SoundCapture> sound() override;
  // A new KvmMic; none when the audio is off or its thread cannot start.
  std::unique_ptr<host::MicSink> mic() override;

 private:
  const std::string host_name_;
  const std::shared_ptr<local::Local> board_;
  const Devices devices_;
};

}  // namespace quillory_desktop_helper::linux::nanokvm
