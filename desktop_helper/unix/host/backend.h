#pragma once

// What the unattended host needs of the machine it runs on, behind five
// interfaces: the Backend (one per process), and per served session a
// Capturer, an InputSink and optionally a SoundCapture and a MicSink.
//
//   std::shared_ptr<host::Backend> backend = std::make_shared<linux::backend::LinuxBackend>();
//   auto size = co_await host::screen_size_off_workers(backend);   // never on a runtime worker
//   auto capturer = backend->capturer();                           // on the stream thread
//   capturer->set(req, video_port);                                // H.264 RTP, type 96, to 127.0.0.1:video_port
//   if (sound) sound->set(host::audio_on(req), req.audio_port);     // right after every set
//
// Calling threads: host_name on the online loop; screen_size, features and mic
// on a blocking thread (the *_off_workers helpers below); capturer, sound,
// Capturer::set and keep_alive on the session's stream thread; input and
// InputSink::apply on its input thread; encoder at admission; MicSink on the
// session task (it must return at once). Capturer::keep_alive comes once a
// second while the stream thread has no command, also before the first set.
// Every capture and sound datagram stays within kMaxDatagram bytes.
//
// Thread-safety: a Backend is shared by the supervisor, the online loop and
// every session, so an implementation keeps its own shared state behind a
// lock. Capturer, InputSink and SoundCapture are moved to the one thread that
// uses them; MicSink is used by the session task only. No operation fails:
// an implementation logs and degrades (no picture, no input, silence), and
// a capturer or input sink says why through trouble(), which the session
// passes on to the viewer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/service/wire.h"

namespace quillory_desktop_helper::unix::host {

namespace wire = quillory_core::service::wire;

// RTP payload types of the two loopback streams.
inline constexpr std::uint8_t kVideoPayloadType = 96;  // H.264
inline constexpr std::uint8_t kAudioPayloadType = 97;  // Opus
// The largest datagram a capture or sound capture may send.
inline constexpr std::size_t kMaxDatagram = 2048;
// The size a back-end answers when it cannot tell.
inline constexpr std::uint32_t kDefaultWidth = 1920, kDefaultHeight = 1080;

struct ScreenSize {
  std::uint32_t width = kDefaultWidth;
  std::uint32_t height = kDefaultHeight;
  bool operator==(const ScreenSize&) const = default;
};

// Screen capture and encoding of one session, owned by its stream thread.
// Dropping it stops every capture it started.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Starts, adjusts or restarts the capture so that H.264 RTP (version 2,
  // type 96) flows to 127.0.0.1:`video_port` (the same port all session
  // long). A new request replaces the old settings; never two captures.
  virtual void set(const wire::StreamReq& req, std::uint16_t video_port) = 0;
  // Notices a dead encoder or a changed screen; quick when all is well.
  virtual void keep_alive() {}
  // Why the viewer gets no picture, in words for the viewer; empty while
  // nothing keeps it from one. Asked after every set and keep_alive.
  virtual std::string trouble() const { return {}; }
};

// Input injection of one session, owned by its input thread. May block.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void apply(const wire::InputEvent& event) = 0;
  // Why the viewer's input has no effect, in words for the viewer; empty
  // while it works. Asked after every apply.
  virtual std::string trouble() const { return {}; }
};

// Host sound of one session, owned by its stream thread: while on, Opus RTP
// (version 2, type 97) to 127.0.0.1:`audio_port`; while off, nothing.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  virtual void set(bool on, std::uint16_t audio_port) = 0;
};

// The viewer's microphone, called on the session task: both return at once.
class MicSink {
 public:
  virtual ~MicSink() = default;
  virtual void play(std::span<const std::uint8_t> chunk) = 0;
  virtual void end() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The machine's name, for the relay.
  virtual std::string host_name() = 0;
  // The one display offered to the viewer; kDefaultWidth x kDefaultHeight
  // when unknown. May block (a probe): call it through screen_size_off_workers.
  virtual ScreenSize screen_size() = 0;
  // A new capturer, owned by the caller.
  virtual std::unique_ptr<Capturer> capturer() = 0;
  // A new input sink, owned by the caller.
  virtual std::unique_ptr<InputSink> input() = 0;
  // The encoder name shown to the viewer (the only entry of its list).
  virtual std::string encoder() { return "software"; }
  // Extra feature words, offered after the host's own (feature_words).
  virtual std::vector<std::string> features() { return {}; }
  // A new sound capture; null: the session has no host audio.
  virtual std::unique_ptr<SoundCapture> sound() { return nullptr; }
  // A new microphone sink; null: the viewer's microphone data is dropped.
  virtual std::unique_ptr<MicSink> mic() { return nullptr; }
  // Whether hosting may run now.
  virtual bool ready() { return true; }
  // How long after the application last held the identity lease the
  // unattended host may start.
  virtual std::chrono::milliseconds lease_grace() { return std::chrono::milliseconds::zero(); }
};

// The host's own feature words, "mos" and "nack", then the back-end's.
std::vector<std::string> feature_words(std::vector<std::string> backend_words);

// Whether a stream request asks for host audio: an audio port and
// transmit_audio. SoundCapture::set gets this.
inline bool audio_on(const wire::StreamReq& req) { return req.audio_port != 0 && req.transmit_audio; }

// The back-end calls that may block, run on the runtime's blocking pool so
// that they never stall a runtime worker (and with it every session).
boost::asio::awaitable<ScreenSize> screen_size_off_workers(std::shared_ptr<Backend> backend);
boost::asio::awaitable<std::vector<std::string>> features_off_workers(std::shared_ptr<Backend> backend);
boost::asio::awaitable<std::unique_ptr<MicSink>> mic_off_workers(std::shared_ptr<Backend> backend);

}  // namespace quillory_desktop_helper::unix::host
