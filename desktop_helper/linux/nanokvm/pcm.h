#pragma once

// ALSA and Opus loaded at run time: the service links neither library and
// works on without sound when one is missing. Each library is looked for
// once per process, by its fixed file name; a library that is missing or
// lacks one entry point stays absent for the life of the process.
//
//   auto dev = pcm::Pcm::open("hw:CARD=UAC2Gadget,DEV=0", true, 40000);
//   if (!dev) log->warn("... error={}", dev.error());
//   std::int64_t n = dev->alsa().snd_pcm_readi(dev->handle(), buf, 480);
//   auto enc = pcm::Opus::create(128000);
//   auto len = enc->encode(samples, out);          // bytes of one packet
//
// Thread-safety: alsa() and opus() may be called from any thread (the first
// call loads, the others wait for it). A Pcm or an Opus belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillory_desktop_helper::linux::nanokvm::pcm {

// The fixed stream parameters of every device opened here.
inline constexpr int kFormatS16Le = 2;      // SND_PCM_FORMAT_S16_LE
inline constexpr int kAccessRwInterleaved = 3;
inline constexpr unsigned kChannels = 2;
inline constexpr unsigned kRate = 48000;
inline constexpr int kStreamPlayback = 0, kStreamCapture = 1;
inline constexpr int kNonBlock = 1;         // reads and writes that cannot go on give -EAGAIN
inline constexpr int kEagain = -11;
// The encoder: restricted low delay, and the request that sets the bitrate.
inline constexpr int kOpusApplication = 2051;
inline constexpr int kOpusSetBitrate = 4002;

struct Alsa {
  using Handle = void*;
  int (*snd_pcm_open)(Handle* pcm, const char* name, int stream, int mode);
  int (*snd_pcm_set_params)(Handle pcm, int format, int access, unsigned channels, unsigned rate,
                            int soft_resample, unsigned latency_us);
  long (*snd_pcm_writei)(Handle pcm, const void* buffer, unsigned long frames);
  long (*snd_pcm_readi)(Handle pcm, void* buffer, unsigned long frames);
  int (*snd_pcm_recover)(Handle pcm, int err, int silent);
  int (*snd_pcm_wait)(Handle pcm, int timeout_ms);
  int (*snd_pcm_start)(Handle pcm);
  int (*snd_pcm_close)(Handle pcm);
};

struct OpusLib {
  void* (*opus_encoder_create)(std::int32_t fs, int channels, int application, int* error);
  std::int32_t (*opus_encode)(void* st, const std::int16_t* pcm, int frame_size, unsigned char* data,
                              std::int32_t max_data_bytes);
  int (*opus_encoder_ctl)(void* st, int request, ...);
  void (*opus_encoder_destroy)(void* st);
};

// The table from "libasound.so.2"; null when it cannot be loaded whole.
const Alsa* alsa();
// The table from "libopus.so.0"; null when it cannot be loaded whole.
const OpusLib* opus();
// The address of `name` in the library `lib`; null when it is not there or
// the name holds a NUL byte.
void* sym(void* lib, std::string_view name);

// ALSA's negative return code as "<system text> (os error <n>)".
std::string errno_text(int code);

// One open ALSA device, closed when dropped. Callers use the table's calls
// with handle() directly.
class Pcm {
 public:
  // Opens `device` non-blocking with the fixed parameters and `latency_us`;
  // a capture device is started before it is returned, a playback device is
  // not. Errors: "no libasound.so.2", "cannot open <device> (<text>)",
  // "<device>: the format is refused (<text>)",
  // "<device>: the capture does not start (<text>)".
  static std::expected<Pcm, std::string> open(std::string_view device, bool capture, std::uint32_t latency_us);

  Pcm(Pcm&& other) noexcept : alsa_(other.alsa_), handle_(other.handle_) { other.handle_ = nullptr; }
  Pcm& operator=(Pcm&&) = delete;
  Pcm(const Pcm&) = delete;
  ~Pcm();

  const Alsa& alsa() const { return *alsa_; }
  Alsa::Handle handle() const { return handle_; }

 private:
  Pcm(const Alsa* alsa, Alsa::Handle handle) : alsa_(alsa), handle_(handle) {}
  const Alsa* alsa_;
  Alsa::Handle handle_;
};

// One Opus encoder at 48 kHz stereo, destroyed when dropped.
class Opus {
 public:
  // Errors: "no libopus.so.0", "no Opus encoder (error <n>)".
  static std::expected<Opus, std::string> create(std::int32_t bitrate);

  Opus(Opus&& other) noexcept : lib_(other.lib_), state_(other.state_) { other.state_ = nullptr; }
  Opus& operator=(Opus&&) = delete;
  Opus(const Opus&) = delete;
  ~Opus();

  // Encodes the interleaved stereo `samples` (960 for one 10 ms frame) into
  // `out`: the packet's length, or "Opus encode error <n>".
  std::expected<std::size_t, std::string> encode(std::span<const std::int16_t> samples,
                                                 std::span<std::uint8_t> out);

 private:
  Opus(const OpusLib* lib, void* state) : lib_(lib), state_(state) {}
  const OpusLib* lib_;
  void* state_;
};

}  // namespace quillory_desktop_helper::linux::nanokvm::pcm
