#include "desktop_helper/linux/backend.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <variant>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/overload.h"
#include "base/rt/runtime.h"
#include "base/text/text.h"

namespace quillory_desktop_helper::linux::backend {

namespace wire = quillory_core::service::wire;
namespace uinput = quillory_core::input::uinput;

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::backend");
  return log;
}

constexpr const char kHostnameFile[] = "/etc/hostname";

}  // namespace

Probes kms_probes() {
  return {.card = [] { return capture::display_card(); },
          .screen = [](const std::string& card) -> std::optional<unix::host::ScreenSize> {
            const auto& ffmpeg = capture::ffmpeg();
            if (!ffmpeg) return std::nullopt;
            const auto size = capture::screen_size(*ffmpeg, card);
            if (!size) return std::nullopt;
            return unix::host::ScreenSize{size->width, size->height};
          }};
}

void KmsCapturer::set(const wire::StreamReq& req, std::uint16_t video_port) {
  const std::uint32_t fps = req.fps == 0 ? kDefaultFps : req.fps;
  const std::uint32_t kbps = req.bitrate_kbps == 0 ? kDefaultKbps : req.bitrate_kbps;
  if (kms_ && width_ == req.width && height_ == req.height && fps_ == fps) {
    // The running capture keeps its destination; the port is not compared.
    kms_->set_bitrate(kbps);
    return;
  }
  kms_.reset();  // never two captures
  const std::string dest = "rtp://127.0.0.1:" + std::to_string(video_port);
  auto started = capture::Kms::start(req.width, req.height, fps, kbps, dest, options_);
  if (!started) {
    logger()->warn("host: no KMS capture error={}", started.error());
    start_error_ = started.error();
    return;
  }
  start_error_.clear();
  kms_.emplace(std::move(*started));
  width_ = req.width;
  height_ = req.height;
  fps_ = fps;
}

void KmsCapturer::keep_alive() {
  if (kms_) kms_->keep_alive();
}

std::string KmsCapturer::trouble() const {
  if (!kms_) {
    if (start_error_.empty()) return {};
    return fmt::format(fmt::runtime(capture::no_capture_device(start_error_) ? kNoCaptureText : kCaptureFailedText),
                       start_error_);
  }
  const auto fault = kms_->fault();
  if (!fault) return {};
  if (fault->encoder)
    return fmt::format(kEncodeFailedText, quillory_core::pipeline::label(kms_->plan().encoder));
  return fmt::format(kCaptureFailedText, fault->detail.empty() ? std::string("ffmpeg ended without a picture")
                                                               : fault->detail);
}

std::string uinput_problem(const uinput::OpenError& error, std::string_view path) {
  if (error.uinput_reason == uinput::kSwitchedOffReason)
    return fmt::format("uinput is switched off ({})", error.uinput_reason);
  if (error.code == std::errc::no_such_file_or_directory)
    return fmt::format("no uinput device: there is no {} (load the uinput kernel module)", path);
  if (error.code == std::errc::no_such_device || error.code == std::errc::no_such_device_or_address)
    return fmt::format("no uinput device: {} has no driver (load the uinput kernel module)", path);
  return fmt::format("cannot use {} ({})", path, error.uinput_reason);
}

std::string host_name_from(std::string_view contents) {
  const std::string_view name = quillory_base::text::trim(contents);
  return name.empty() ? std::string("Linux") : std::string(name);
}

LinuxBackend::LinuxBackend(Probes probes, uinput::Options input)
    : probes_(std::move(probes)), input_(std::move(input)) {}

std::string LinuxBackend::host_name() {
  std::ifstream in(kHostnameFile, std::ios::binary);
  if (!in) return host_name_from("");
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return host_name_from("");
  return host_name_from(text.str());
}

unix::host::ScreenSize LinuxBackend::screen_size() {
  quillory_base::rt::assert_off_runtime_worker("the KMS screen probe");
  const std::string card = probes_.card ? probes_.card() : std::string();
  {
    std::lock_guard lock(mu_);
    if (auto it = sizes_.find(card); it != sizes_.end()) return it->second;
  }
  const std::optional<unix::host::ScreenSize> probed = probes_.screen ? probes_.screen(card) : std::nullopt;
  if (!probed) return unix::host::ScreenSize{};
  std::lock_guard lock(mu_);
  sizes_.insert_or_assign(card, *probed);
  return *probed;
}

std::unique_ptr<unix::host::Capturer> LinuxBackend::capturer() { return std::make_unique<KmsCapturer>(); }

std::unique_ptr<unix::host::InputSink> LinuxBackend::input() { return std::make_unique<UinputSink>(input_); }

void UinputSink::apply(const wire::InputEvent& event) {
  if (!tried_) {
    tried_ = true;
    auto made = uinput::DesktopInput::create(options_);
    if (made) {
      input_ = std::move(*made);
    } else {
      const std::string problem = uinput_problem(made.error(), options_.path);
      logger()->warn("host: no input error={}", problem);
      trouble_ = fmt::format(kNoInputText, problem);
    }
  }
  if (!input_) return;
  uinput::DesktopInput& in = *input_;
  std::visit(quillory_base::Overload{
                 [&](const wire::event::PointerMotion& e) { in.pointer(e.x, e.y); },
                 [&](const wire::event::PointerRelative& e) { in.pointer_relative(e.dx, e.dy); },
                 [&](const wire::event::PointerButton& e) { in.button(e.button, e.down); },
                 [&](const wire::event::Scroll& e) { in.scroll(e.dx, e.dy); },
                 [&](const wire::event::Key& e) {
                   // Codes past the virtual keyboard (and past 16 bits) are not keys of it.
                   if (e.code <= uinput::kMaxKey) in.key(static_cast<std::uint16_t>(e.code), e.down);
                 },
                 [&](const wire::event::Char& e) { in.type_char(e.ch); },
                 [](const auto&) {},
             },
             static_cast<const wire::InputEvent::variant&>(event));
}

}  // namespace quillory_desktop_helper::linux::backend
