// The kvm-check, kvm-shot, kvm-audio and kvm-audio-on self-tests.

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <thread>

#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/rt/thread.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "desktop_helper/linux/nanokvm.h"
#include "desktop_helper/linux/nanokvm/backend.h"
#include "desktop_helper/linux/nanokvm/internal/print.h"
#include "desktop_helper/linux/nanokvm/pcm.h"
#include "desktop_helper/linux/nanokvm/shot.h"
#include "desktop_helper/linux/nanokvm/sound.h"
#include "desktop_helper/linux/nanokvm/uac.h"

namespace quillory_desktop_helper::linux::nanokvm {

using internal::print_line;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kCheckWindow = std::chrono::seconds(3);
constexpr auto kShotWait = std::chrono::seconds(8);
constexpr std::uint32_t kShotWidth = 1280;
constexpr std::size_t kErrorsKept = 5;
constexpr std::size_t kToneFrames = 960;  // 20 ms per write
constexpr auto kTonePause = std::chrono::milliseconds(20);

rt::RuntimeOptions one_shot_runtime() { return {.worker_threads = 1, .blocking_threads = 1, .name = "kvm-cmd"}; }

json::Value optional_number(const std::optional<std::uint32_t>& n) { return n ? json::Value(*n) : json::Value(); }

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Counted {
  std::uint64_t frames = 0, keyframes = 0, bytes = 0;
  std::optional<std::string> error;
};

boost::asio::awaitable<Counted> count_frames(local::Local& board) {
  Counted c;
  auto stream = co_await board.h264();
  if (!stream) {
    c.error = stream.error();
    co_return c;
  }
  rt::Clock& clock = rt::system_clock();
  const auto deadline = clock.now() + kCheckWindow;
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= rt::Clock::duration::zero()) break;
    auto unit = co_await rt::timeout(clock, left, local::next_frame(*stream));
    if (!unit || !*unit) break;
    ++c.frames;
    if ((*unit)->key) ++c.keyframes;
    c.bytes += (*unit)->data.size();
  }
  co_return c;
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The recording half of kvm-audio.
json::Value record_speaker(const std::string& device, Steady::time_point deadline) {
  auto dev = pcm::Pcm::open(device, true, sound::kCaptureLatencyUs);
  if (!dev) return {{"error", dev.error()}};
  auto encoder = pcm::Opus::create(sound::kBitrate);
  if (!encoder) return {{"error", encoder.error()}};
  const pcm::Alsa& a = dev->alsa();
  std::array<std::int16_t, 2 * sound::kFrameFrames> block{};
  std::array<std::uint8_t, sound::kMaxOpus> out{};
  std::size_t fill = 0;
  std::uint64_t frames = 0, not_ready = 0, opus_bytes = 0, opus_packets = 0, ready_waits = 0, recovered = 0;
  int peak = 0, last_error = 0;
  std::vector<int> errors;
  auto keep = [&](int e) {
    if (errors.size() < kErrorsKept) errors.push_back(e);
  };
  while (Steady::now() < deadline) {
    long n = a.snd_pcm_readi(dev->handle(), block.data() + 2 * fill, sound::kFrameFrames - fill);
    if (n > 0) {
      fill += static_cast<std::size_t>(n);
    } else if (n == 0) {
      ++recovered;
      keep(last_error);
    } else if (n == pcm::kEagain) {
      int w = a.snd_pcm_wait(dev->handle(), sound::kReadyWaitMs);
      if (w < 0) a.snd_pcm_recover(dev->handle(), w, 1);
      ++not_ready;
      if (w > 0) ++ready_waits;
      last_error = w < 0 ? w : pcm::kEagain;
    } else {
      if (a.snd_pcm_recover(dev->handle(), static_cast<int>(n), 1) < 0) {
        return {{"error", pcm::errno_text(static_cast<int>(n))}};
      }
      last_error = static_cast<int>(n);
      ++recovered;
      keep(last_error);
    }
    if (fill < sound::kFrameFrames) continue;
    for (auto s : block) peak = std::max(peak, std::abs(static_cast<int>(s)));
    if (auto len = encoder->encode(block, out)) {
      ++opus_packets;
      opus_bytes += *len;
    }
    frames += sound::kFrameFrames;
    fill = 0;
  }
  return {{"errors", errors},         {"frames", frames},       {"not_ready", not_ready},
          {"opus_bytes", opus_bytes}, {"opus_packets", opus_packets}, {"peak", peak},
          {"ready_waits", ready_waits}, {"recovered", recovered}};
}

// The tone half of kvm-audio.
json::Value play_tone(const std::string& device, Steady::time_point deadline) {
  auto dev = pcm::Pcm::open(device, false, sound::kPlaybackLatencyUs);
  if (!dev) return {{"error", dev.error()}};
  const pcm::Alsa& a = dev->alsa();
  std::vector<std::int16_t> chunk(2 * kToneFrames);
  std::uint64_t k = 0, played = 0, dropped = 0;
  while (Steady::now() < deadline) {
    for (std::size_t i = 0; i < kToneFrames; ++i) chunk[2 * i] = chunk[2 * i + 1] = tone_sample(k + i);
    k += kToneFrames;
    long n = a.snd_pcm_writei(dev->handle(), chunk.data(), kToneFrames);
    if (n >= 0) {
      played += static_cast<std::uint64_t>(n);
    } else if (n == pcm::kEagain) {
      dropped += kToneFrames;
    } else if (a.snd_pcm_recover(dev->handle(), static_cast<int>(n), 1) < 0) {
      return {{"error", pcm::errno_text(static_cast<int>(n))}};
    }
    std::this_thread::sleep_for(kTonePause);
  }
  return {{"dropped_frames", dropped}, {"played_frames", played}};
}

}  // namespace

std::uint64_t audio_seconds(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 3, kMin = 1, kMax = 60;
  if (!text || text->empty()) return kDefault;
  std::string_view t = *text;
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return kDefault;
  return std::clamp(n, kMin, kMax);
}

std::int16_t tone_sample(std::uint64_t k) {
  const double v = std::sin(static_cast<double>(k) / 48000.0 * 2 * M_PI * 440) * 8192;
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

std::expected<void, std::string> check(const fs::path& dir, const Devices& devices) {
  auto config = load(dir);
  if (!config) return std::unexpected(config.error());
  local::Local board(config->user, config->password);
  Counted c;
  try {
    rt::Runtime runtime(one_shot_runtime());
    c = runtime.block_on(count_frames(board));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  json::Value gadget = json::Value::array();
  for (const auto& p : {devices.keyboard, devices.relative, devices.absolute}) {
    gadget.push_back({{"exists", metadata_readable(p)}, {"path", p.string()}});
  }
  const double seconds = std::chrono::duration<double>(kCheckWindow).count();
  print_line({{"error", c.error ? json::Value(*c.error) : json::Value()},
              {"fps", static_cast<double>(c.frames) / seconds},
              {"frames", c.frames},
              {"gadget", gadget},
              {"kbps", static_cast<double>(c.bytes) * 8 / (seconds * 1000)},
              {"keyframes", c.keyframes},
              {"screen", json::Value::array({optional_number(read_number(devices.width)),
                                             optional_number(read_number(devices.height))})}});
  return {};
}

std::expected<void, std::string> take_shot(const fs::path& dir, std::optional<std::string_view> file,
                                      const Devices&) {
  auto config = load(dir);
  if (!config) return std::unexpected(config.error());
  const fs::path out = file ? fs::path(*file) : fs::path(kShotFile);
  auto board = std::make_shared<local::Local>(config->user, config->password);
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(one_shot_runtime());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  auto screen = shot::Screen::create(board);
  const auto t0 = Steady::now();
  auto keyframe = runtime->block_on(screen->keyframe_after(rt::system_clock().now(), kShotWait));
  if (!keyframe) return std::unexpected(keyframe.error());
  const auto t1 = Steady::now();
  auto picture = shot::decode(**keyframe);
  if (!picture) return std::unexpected(picture.error());
  const auto t2 = Steady::now();
  auto scaled = shot::scale(*picture, {0, 0, 1, 1}, kShotWidth);
  const auto t3 = Steady::now();
  auto jpeg = shot::encode(std::move(scaled));
  if (!jpeg) return std::unexpected(jpeg.error());
  const auto t4 = Steady::now();
  {
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(jpeg->jpeg.data()), static_cast<std::streamsize>(jpeg->jpeg.size()));
    f.flush();
    if (!f) return std::unexpected("cannot write " + out.string() + ": " + std::strerror(errno));
  }
  print_line({{"decode_ms", ms_between(t1, t2)},
              {"file", out.string()},
              {"jpeg", json::Value::array({json::Value(jpeg->width), json::Value(jpeg->height)})},
              {"jpeg_bytes", jpeg->jpeg.size()},
              {"jpeg_ms", ms_between(t3, t4)},
              {"keyframe_bytes", (*keyframe)->size()},
              {"picture", json::Value::array({json::Value(picture->width), json::Value(picture->height)})},
              {"scale_ms", ms_between(t2, t3)},
              {"wait_ms", ms_between(t0, t1)}});
  return {};
}

std::expected<void, std::string> audio_check(std::optional<std::string_view> seconds, const Devices& devices) {
  const auto deadline = Steady::now() + std::chrono::seconds(audio_seconds(seconds));
  json::Value mic;
  json::Value speaker;
  {
    rt::Thread tone("kvm-audio-tone", [&] {
      try {
        mic = play_tone(devices.sound_card, deadline);
      } catch (...) {
        mic = json::Value();
      }
    });
    speaker = record_speaker(devices.sound_card, deadline);
  }  // joins the tone
  const uac::Gadget gadget = audio_gadget(devices);
  print_line({{"mic", mic},
              {"mic_ready", uac::mic_ready(gadget)},
              {"speaker", speaker},
              {"speaker_ready", uac::speaker_ready(gadget)}});
  return {};
}

std::expected<void, std::string> audio_on(const fs::path& dir, const Devices& devices) {
  auto config = load(dir);
  if (!config) return std::unexpected(config.error());
  local::Local board(config->user, config->password);
  const uac::Gadget gadget = audio_gadget(devices);
  std::expected<void, std::string> done;
  try {
    rt::Runtime runtime(one_shot_runtime());
    done = runtime.block_on(uac::turn_on(board, dir, gadget));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!done) return done;
  print_line({{"mic_ready", uac::mic_ready(gadget)}, {"speaker_ready", uac::speaker_ready(gadget)}});
  return {};
}

}  // namespace quillory_desktop_helper::linux::nanokvm
