#pragma once

// Audio output through SDL2's queueing device: the part of the app's one SDL
// unit that plays sound. A device opened here takes interleaved 32-bit float
// PCM at 48000 Hz and plays what is queued; nothing calls back.
//
//   auto dev = sdl_audio::Device::open(2);            // error: the failing step
//   dev->queue(bytes);  dev->queued_bytes();  dev->clear();
//
// SDL's audio subsystem is reference-counted; each Device holds one count
// from open() to its destruction. One thread per Device; any thread may open.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace quillory::controllers::sdl_audio {

// The step names reported when a device cannot be set up or used.
inline constexpr char kStageInit[] = "SDL_InitSubSystem";
inline constexpr char kStageOpen[] = "SDL_OpenAudioDeviceStream";
inline constexpr char kStageResume[] = "SDL_ResumeAudioStreamDevice";
inline constexpr char kStagePut[] = "SDL_PutAudioStreamData";

class Device {
 public:
  // The default playback device with `channels` float channels at 48000 Hz,
  // already playing. The error is the stage that failed.
  static std::expected<Device, std::string> open(int channels);

  Device(Device&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  Device& operator=(Device&&) = delete;
  Device(const Device&) = delete;
  ~Device();

  // Appends PCM to the device queue; false when SDL refused it.
  bool queue(std::span<const std::uint8_t> bytes);
  // Bytes queued and not yet played.
  std::size_t queued_bytes() const;
  // Drops everything queued.
  void clear();

 private:
  explicit Device(std::uint32_t id) : id_(id) {}
  std::uint32_t id_ = 0;
};

}  // namespace quillory::controllers::sdl_audio
