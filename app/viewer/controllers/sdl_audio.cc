#include "app/viewer/controllers/sdl_audio.h"

#include <SDL.h>

namespace quillory::controllers::sdl_audio {

namespace {
// 10 ms per device buffer at 48 kHz: the device pulls in steps no larger than a chunk.
constexpr Uint16 kDeviceFrames = 480;
}  // namespace

std::expected<Device, std::string> Device::open(int channels) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(std::string(kStageInit));
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32LSB;
  want.channels = static_cast<Uint8>(channels);
  want.samples = kDeviceFrames;
  want.callback = nullptr;  // queue mode
  SDL_AudioSpec have{};
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return std::unexpected(std::string(kStageOpen));
  }
  Device dev(id);
  SDL_PauseAudioDevice(id, 0);
  if (SDL_GetAudioDeviceStatus(id) != SDL_AUDIO_PLAYING) return std::unexpected(std::string(kStageResume));
  return dev;
}

Device::~Device() {
  if (id_ == 0) return;
  SDL_CloseAudioDevice(id_);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool Device::queue(std::span<const std::uint8_t> bytes) {
  return SDL_QueueAudio(id_, bytes.data(), static_cast<Uint32>(bytes.size())) == 0;
}

std::size_t Device::queued_bytes() const { return SDL_GetQueuedAudioSize(id_); }

void Device::clear() { SDL_ClearQueuedAudio(id_); }

}  // namespace quillory::controllers::sdl_audio
