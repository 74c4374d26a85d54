#pragma once

// The attached computer's sound and the viewer's microphone on a NanoKVM
// board, through the USB audio gadget's one sound card: capture is what the
// computer plays (the USB speaker), playback is what it records (the USB
// microphone).
//
//   auto sound = std::make_unique<sound::KvmSound>();   // no thread yet
//   sound->set(true, audio_port);    // "kvm-speaker": Opus RTP (type 97) to 127.0.0.1:audio_port
//   sound->set(false, 0);            // the device is closed; the thread polls
//   auto mic = sound::KvmMic::create();                 // "kvm-mic", or null
//   mic->play(chunk);                // mono S16LE 48 kHz, played in both channels
//
// Thread-safety: set, play and end never block and are called by the one
// owner; each thread owns its ALSA handle and encoder. Dropping either object
// stops its thread and joins it (a wait of at most one device wait, 100 ms).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/rt/clock.h"
#include "base/rt/thread.h"
#include "base/rt/thread_queue.h"
#include "desktop_helper/linux/nanokvm/uac.h"
#include "desktop_helper/unix/host/backend.h"

namespace quillory_desktop_helper::linux::nanokvm::sound {

namespace host = quillory_desktop_helper::unix::host;

inline constexpr const char kCard[] = "hw:CARD=UAC2Gadget,DEV=0";
inline constexpr std::uint32_t kCaptureLatencyUs = 40000;
inline constexpr std::uint32_t kPlaybackLatencyUs = 120000;
inline constexpr std::int32_t kBitrate = 128000;
inline constexpr std::size_t kFrameFrames = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kMaxOpus = 1500;
inline constexpr std::uint32_t kTimestampStep = 480;
// Longer than this between two packets counts as a gap in the timestamps.
inline constexpr auto kSteadyGap = std::chrono::milliseconds(60);
inline constexpr auto kIdlePoll = std::chrono::milliseconds(200);
inline constexpr auto kOpenRetry = std::chrono::seconds(1);
inline constexpr int kReadyWaitMs = 100;
inline constexpr std::size_t kMicQueue = 16;
// Silence in front of every (re)opened playback, 40 ms.
inline constexpr std::size_t kPrefillFrames = 1920;

struct Settings {
  std::string device = kCard;
  uac::Gadget gadget;
  quillory_base::rt::Clock* clock = nullptr;  // null: the system clock
  // Without a chunk for this long the playback device is closed.
  std::chrono::milliseconds mic_idle{2000};
};

// The timestamp of the next packet: unchanged for the first packet (no
// previous send), + 480 after at most 60 ms, else + 480 per whole 10 ms of
// the gap; wrapping.
std::uint32_t next_timestamp(std::uint32_t timestamp,
                             std::optional<quillory_base::rt::Clock::duration> since_previous);

class KvmSound final : public host::SoundCapture {
 public:
  explicit KvmSound(Settings settings = {});
  ~KvmSound() override;
  // On: sends to `port` (0: idle); the first call starts "kvm-speaker". Off:
  // nothing is sent and the device is closed.
  void set(bool on, std::uint16_t port) override;

 private:
  Settings settings_;
  std::shared_ptr<std::atomic<std::uint16_t>> port_ = std::make_shared<std::atomic<std::uint16_t>>(0);
  quillory_base::rt::Thread thread_;
  bool started_ = false;
};

// A message to the playback thread: a chunk, or the end of the microphone.
struct MicEnd {};
using Mic = std::variant<std::vector<std::uint8_t>, MicEnd>;

class KvmMic final : public host::MicSink {
 public:
  // Null when "kvm-mic" cannot start.
  static std::unique_ptr<KvmMic> create(Settings settings = {});
  ~KvmMic() override;
  // A copy of `chunk` for the thread; dropped when 16 are waiting.
  void play(std::span<const std::uint8_t> chunk) override;
  void end() override;

  // The messages to the thread: offered without waiting, taken with the
  // idle limit.
  using Queue = quillory_base::rt::ThreadQueue<Mic>;

 private:
  KvmMic();
  std::shared_ptr<Queue> queue_;
  quillory_base::rt::Thread thread_;
};

}  // namespace quillory_desktop_helper::linux::nanokvm::sound
