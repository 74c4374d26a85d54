#include "desktop_helper/linux/nanokvm/backend.h"

#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "desktop_helper/linux/nanokvm/internal/log.h"
#include "base/rt/runtime.h"
#include "base/rt/task.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "desktop_helper/linux/nanokvm/update.h"

namespace quillory_desktop_helper::linux::nanokvm {

using internal::logger;

namespace {

// The body of a "kvm-video" thread: video() on a runtime of its own.
void run_video(std::shared_ptr<local::Local> board, rt::WatchReceiver<Want> wishes, rt::Clock* clock) {
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1, .name = "kvm-vid"});
  } catch (const std::exception& e) {
    logger()->warn("kvm: no runtime for the video error={}", e.what());
    return;
  }
  runtime->block_on(video(std::move(board), std::move(wishes), clock ? *clock : rt::system_clock()));
}

}  // namespace

std::optional<std::uint32_t> read_number(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string content = all.str();
  std::string_view digits = text::trim(content);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !(digits.front() >= '0' && digits.front() <= '9')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

KvmCapturer::KvmCapturer(std::shared_ptr<local::Local> board, rt::Clock* clock)
    : board_(std::move(board)), clock_(clock) {
  ++update::LIVE;
}

KvmCapturer::~KvmCapturer() {
  // The video thread ends once it sees the sender gone.
  sender_.reset();
  thread_.reset();
  --update::LIVE;
}

void KvmCapturer::set(const host::wire::StreamReq& req, std::uint16_t video_port) {
  const Want wish{.kbps = req.bitrate_kbps, .fps = req.fps, .port = video_port};
  if (sender_) {
    if (sender_->borrow() != wish) sender_->send(wish);
    return;
  }
  auto [tx, rx] = rt::Watch<Want>::make(wish);
  try {
    thread_.emplace("kvm-video", [board = board_, rx = std::move(rx), clock = clock_]() mutable {
      run_video(std::move(board), std::move(rx), clock);
    });
  } catch (const std::exception& e) {
    logger()->warn("kvm: no video thread error={}", e.what());
    return;
  }
  sender_.emplace(std::move(tx));
}

void HidSink::apply(const host::wire::InputEvent& event) {
  if (!gadget_) gadget_.emplace(devices_, hid::kHostWaitMs);
  gadget_->apply(event);
}

host::ScreenSize NanoKvmBackend::screen_size() {
  const auto width = read_number(devices_.width);
  const auto height = read_number(devices_.height);
  if (!width || !height) return {};
  return {*width, *height};
}

std::unique_ptr<host::Capturer> NanoKvmBackend::capturer() { return std::make_unique<KvmCapturer>(board_); }

std::unique_ptr<host::InputSink> NanoKvmBackend::input() { return std::make_unique<HidSink>(devices_); }

uac::Gadget audio_gadget(const Devices& devices) {
  return {.dir = devices.gadget, .controllers = devices.controllers};
}

sound::Settings sound_settings(const Devices& devices) {
  return {.device = devices.sound_card, .gadget = audio_gadget(devices)};
}

std::vector<std::string> NanoKvmBackend::features() {
  if (uac::mic_ready(audio_gadget(devices_))) return {kFeature, kAudioFeature};
  return {kFeature};
}

std::unique_ptr<host::SoundCapture> NanoKvmBackend::sound() {
  if (uac::audio_off()) return nullptr;
  return std::make_unique<sound::KvmSound>(sound_settings(devices_));
}

std::unique_ptr<host::MicSink> NanoKvmBackend::mic() {
  if (uac::audio_off()) return nullptr;
  return sound::KvmMic::create(sound_settings(devices_));
}

}  // namespace quillory_desktop_helper::linux::nanokvm
