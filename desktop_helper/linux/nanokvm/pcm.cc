#include "desktop_helper/linux/nanokvm/pcm.h"

#include <dlfcn.h>

#include <fmt/format.h>
#include <optional>

#include "base/sys/sys.h"

namespace quillory_desktop_helper::linux::nanokvm::pcm {
namespace {

constexpr const char* kAlsaFile = "libasound.so.2";
constexpr const char* kOpusFile = "libopus.so.0";

template <typename F>
bool resolve(void* lib, std::string_view name, F& slot) {
  void* p = sym(lib, name);
  if (p == nullptr) return false;
  slot = reinterpret_cast<F>(p);
  return true;
}

bool resolve_alsa(void* lib, Alsa& t) {
  return resolve(lib, "snd_pcm_open", t.snd_pcm_open) && resolve(lib, "snd_pcm_set_params", t.snd_pcm_set_params) &&
         resolve(lib, "snd_pcm_writei", t.snd_pcm_writei) && resolve(lib, "snd_pcm_readi", t.snd_pcm_readi) &&
         resolve(lib, "snd_pcm_recover", t.snd_pcm_recover) && resolve(lib, "snd_pcm_wait", t.snd_pcm_wait) &&
         resolve(lib, "snd_pcm_start", t.snd_pcm_start) && resolve(lib, "snd_pcm_close", t.snd_pcm_close);
}

bool resolve_opus(void* lib, OpusLib& t) {
  return resolve(lib, "opus_encoder_create", t.opus_encoder_create) && resolve(lib, "opus_encode", t.opus_encode) &&
         resolve(lib, "opus_encoder_ctl", t.opus_encoder_ctl) &&
         resolve(lib, "opus_encoder_destroy", t.opus_encoder_destroy);
}

// The table of `file` that `resolve_all` fills. A library with an entry point
// missing is closed again: nothing refers to it, and the slot stays empty for
// good either way.
template <class T>
std::optional<T> load(const char* file, bool (*resolve_all)(void*, T&)) {
  void* lib = ::dlopen(file, RTLD_NOW);
  if (lib == nullptr) return std::nullopt;
  T t{};
  if (!resolve_all(lib, t)) {
    ::dlclose(lib);
    return std::nullopt;
  }
  return t;
}

}  // namespace

void* sym(void* lib, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return nullptr;
  return ::dlsym(lib, std::string(name).c_str());
}

// Function-local statics: one thread loads, the others wait for it.
const Alsa* alsa() {
  static const std::optional<Alsa> table = load(kAlsaFile, resolve_alsa);
  return table ? &*table : nullptr;
}

const OpusLib* opus() {
  static const std::optional<OpusLib> table = load(kOpusFile, resolve_opus);
  return table ? &*table : nullptr;
}

std::string errno_text(int code) {
  return fmt::format("{} (os error {})", quillory_base::sys::errno_text(-code), -code);
}

std::expected<Pcm, std::string> Pcm::open(std::string_view device, bool capture, std::uint32_t latency_us) {
  const Alsa* a = pcm::alsa();
  if (a == nullptr) return std::unexpected(std::string("no libasound.so.2"));
  if (device.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the device name holds a NUL byte"));
  }
  std::string name(device);
  Alsa::Handle handle = nullptr;
  int rc = a->snd_pcm_open(&handle, name.c_str(), capture ? kStreamCapture : kStreamPlayback, kNonBlock);
  if (rc < 0 || handle == nullptr) {
    return std::unexpected(fmt::format("cannot open {} ({})", name, errno_text(rc < 0 ? rc : -ENODEV)));
  }
  Pcm pcm(a, handle);
  rc = a->snd_pcm_set_params(handle, kFormatS16Le, kAccessRwInterleaved, kChannels, kRate, 0, latency_us);
  if (rc < 0) return std::unexpected(fmt::format("{}: the format is refused ({})", name, errno_text(rc)));
  if (capture) {
    rc = a->snd_pcm_start(handle);
    if (rc < 0) return std::unexpected(fmt::format("{}: the capture does not start ({})", name, errno_text(rc)));
  }
  return pcm;
}

Pcm::~Pcm() {
  if (handle_ != nullptr) alsa_->snd_pcm_close(handle_);
}

std::expected<Opus, std::string> Opus::create(std::int32_t bitrate) {
  const OpusLib* lib = opus();
  if (lib == nullptr) return std::unexpected(std::string("no libopus.so.0"));
  int err = 0;
  void* state = lib->opus_encoder_create(static_cast<std::int32_t>(kRate), static_cast<int>(kChannels),
                                         kOpusApplication, &err);
  if (state == nullptr || err != 0) {
    if (state != nullptr) lib->opus_encoder_destroy(state);
    return std::unexpected(fmt::format("no Opus encoder (error {})", err));
  }
  lib->opus_encoder_ctl(state, kOpusSetBitrate, bitrate);
  return Opus(lib, state);
}

Opus::~Opus() {
  if (state_ != nullptr) lib_->opus_encoder_destroy(state_);
}

std::expected<std::size_t, std::string> Opus::encode(std::span<const std::int16_t> samples,
                                                     std::span<std::uint8_t> out) {
  std::int32_t n = lib_->opus_encode(state_, samples.data(), static_cast<int>(samples.size() / 2), out.data(),
                                     static_cast<std::int32_t>(out.size()));
  if (n < 0) return std::unexpected(fmt::format("Opus encode error {}", n));
  return static_cast<std::size_t>(n);
}

}  // namespace quillory_desktop_helper::linux::nanokvm::pcm
