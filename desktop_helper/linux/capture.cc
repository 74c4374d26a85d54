#include "desktop_helper/linux/capture.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/text/text.h"
#include "core/input/uinput.h"
#include "core/pipeline/command.h"

namespace quillory_desktop_helper::linux::capture {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::capture");
  return log;
}

constexpr std::uint32_t kUnknownMinWidth = 320, kUnknownMinHeight = 240;
constexpr std::size_t kWatcherBuffer = 8192;

std::uint32_t even_at_least_2(double v) {
  const auto n = static_cast<std::uint32_t>(v) & ~1u;
  return std::max<std::uint32_t>(n, 2);
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string size_text(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::expected<void, std::string> jiggle_pointer() {
  auto input = quillory_core::input::uinput::DesktopInput::create();
  if (!input) return std::unexpected(input.error().message);
  (*input)->pointer_relative(1, 0);
  (*input)->pointer_relative(-1, 0);
  return {};
}

// Logs each line of a child's error output and notes it.
void watch(proc::Fd err, std::shared_ptr<ChildErrors> errors) {
  proc::LineReader lines(std::move(err), kWatcherBuffer);
  for (;;) {
    auto line = lines.next_line();
    if (!line || !*line) return;
    errors->note(**line);
    logger()->warn("kms ffmpeg: {}", **line);
  }
}

std::string encoder_name(const pipeline::StreamPlan& plan) {
  return std::string(pipeline::ffmpeg_name(plan.encoder, plan.codec).value_or(""));
}

}  // namespace

bool no_capture_device(std::string_view start_error) {
  return start_error == kNoFfmpeg || start_error.starts_with(kNoCard) || start_error.starts_with(kNoPlane);
}

void ChildErrors::note(std::string_view line) {
  if (line.find(kNoUsablePlanes) != std::string_view::npos) screen_off_.store(true);
  const bool about_encoder = quillory_base::text::ascii_lower(line).find("encoder") != std::string::npos ||
                             (!encoder_.empty() && line.starts_with("[" + encoder_ + " @"));
  std::lock_guard lock(mu_);
  if (first_.empty()) first_ = std::string(line);
  encoder_failed_ = encoder_failed_ || about_encoder;
}

std::string ChildErrors::first_line() const {
  std::lock_guard lock(mu_);
  return first_;
}

bool ChildErrors::encoder_failed() const {
  std::lock_guard lock(mu_);
  return encoder_failed_;
}

Size output_size(Size request, std::optional<Size> screen) {
  if (screen && screen->width != 0 && screen->height != 0) {
    if (request.width != 0 && request.height != 0) {
      const double s = std::min({static_cast<double>(request.width) / screen->width,
                                 static_cast<double>(request.height) / screen->height, 1.0});
      return {even_at_least_2(screen->width * s), even_at_least_2(screen->height * s)};
    }
    return {even_at_least_2(screen->width), even_at_least_2(screen->height)};
  }
  return {request.width <= kUnknownMinWidth ? kUnknownMinWidth : (request.width & ~1u),
          request.height <= kUnknownMinHeight ? kUnknownMinHeight : (request.height & ~1u)};
}

std::expected<sockaddr_storage, std::string> parse_dest(std::string_view dest) {
  while (dest.starts_with("rtp://")) dest.remove_prefix(6);
  dest = dest.substr(0, dest.find('?'));
  sockaddr_storage out{};
  std::string host;
  std::string_view port_text;
  if (dest.starts_with('[')) {
    const auto close = dest.find(']');
    if (close == std::string_view::npos || close + 1 >= dest.size() || dest[close + 1] != ':')
      return std::unexpected(kBadDest);
    host = std::string(dest.substr(1, close - 1));
    port_text = dest.substr(close + 2);
  } else {
    const auto colon = dest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(kBadDest);
    host = std::string(dest.substr(0, colon));
    port_text = dest.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(kBadDest);
  const unsigned long port = std::stoul(std::string(port_text));
  if (port > 65535) return std::unexpected(kBadDest);
  in_addr v4{};
  in6_addr v6{};
  if (!dest.starts_with('[') && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::unexpected(kNotLocal);
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_addr = v4;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    return out;
  }
  if (dest.starts_with('[') && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::unexpected(kNotLocal);
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_addr = v6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    return out;
  }
  return std::unexpected(kBadDest);
}

std::vector<std::string> capture_args(const pipeline::StreamPlan& plan) {
  auto args = pipeline::encode_command(plan).args;
  const auto at = std::find(args.begin(), args.end(), "-c:v");
  args.insert(at, {"-vsync", "passthrough", "-force_key_frames", "expr:gte(t,n_forced*1)"});
  return args;
}

std::expected<proc::OwnedChild, std::string> spawn(const std::string& ffmpeg, const pipeline::StreamPlan& plan,
                                                   std::shared_ptr<ChildErrors> errors,
                                                   quillory_base::rt::ThreadSet& watchers) {
  proc::Command cmd(ffmpeg);
  cmd.args(capture_args(plan))
      .stdin_from(proc::Stdio::Null)
      .stdout_to(proc::Stdio::Null)
      .stderr_to(proc::Stdio::Pipe)
      .die_with_parent();
  auto child = proc::OwnedChild::spawn(cmd);
  if (!child) return std::unexpected(child.error());
  try {
    // It ends with the child's error output; the capture's state joins it.
    watchers.start("kms-watch", [err = std::make_shared<proc::Fd>(child->get().take_stderr()),
                                 errors = std::move(errors)] { watch(std::move(*err), errors); });
  } catch (const std::system_error&) {
    logger()->critical("kms: failed to spawn thread");
    std::abort();
  }
  return child;
}

struct Kms::State {
  // The children's stderr watchers; first, so they are joined after the
  // child below is gone.
  quillory_base::rt::ThreadSet watchers;
  Options options;
  std::string ffmpeg;
  pipeline::StreamPlan plan;
  std::chrono::steady_clock::time_point started{};
  std::optional<std::chrono::steady_clock::time_point> last_wake;
  // Of the current child; a new child gets a fresh one.
  std::shared_ptr<ChildErrors> errors;
  std::unique_ptr<Relay> relay;
  proc::OwnedChild child;
  std::uint32_t build_gen = 0;
  // The pause before the next restart while no child has given a picture.
  std::chrono::seconds retry_gap = kRestartGap;
  // What the last child that ended while none had given a picture wrote.
  std::shared_ptr<ChildErrors> pictureless_end;
};

namespace {

// Wakes a screen that is off: `options.wake`, or a pointer jiggle; logs how it went.
void wake(const Options& options) {
  auto woken = options.wake ? options.wake() : jiggle_pointer();
  if (woken)
    logger()->info("kms: the screen is off; a pointer move wakes it");
  else
    logger()->warn("kms: cannot wake the screen error={}", woken.error());
}

// The card's device must exist and show a plane the grab can use; a grab
// without one wakes the screen and looks again. The screen probe's size when
// there is one.
std::expected<std::optional<Size>, std::string> check_card(const std::string& ffmpeg, const std::string& card,
                                                         const Options& options) {
  std::error_code ec;
  if (!std::filesystem::exists(card, ec)) return std::unexpected(std::string(kNoCard) + card);
  auto probe = probe_screen(ffmpeg, card);
  if (!probe.no_planes) return probe.size;
  wake(options);
  probe = probe_screen(ffmpeg, card);
  if (probe.no_planes) return std::unexpected(std::string(kNoPlane) + card);
  return probe.size;
}

}  // namespace

std::chrono::steady_clock::time_point Kms::now() const {
  return state_->options.clock ? state_->options.clock->now() : std::chrono::steady_clock::now();
}

std::expected<Kms, std::string> Kms::start(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                           std::uint32_t kbps, std::string_view dest, Options options) {
  const auto& program = ffmpeg();
  if (!program) return std::unexpected(kNoFfmpeg);
  const std::string card = display_card(options.drm_class, options.dev_dri);
  auto screen = check_card(*program, card, options);
  if (!screen) return std::unexpected(screen.error());
  const Size size = output_size({width, height}, *screen);
  const auto encoder = encoder_for(card);
  fps = std::clamp(fps, kMinFps, kMaxFps);
  kbps = std::clamp(kbps, kMinKbps, kMaxKbps);
  auto target = parse_dest(dest);
  if (!target) return std::unexpected(target.error());

  proc::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(os_text(errno));
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &kRelaySocketBuffer, sizeof kRelaySocketBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return std::unexpected(os_text(errno));
  const timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kRelayReadTimeout).count())};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(os_text(errno));

  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->ffmpeg = *program;
  state->relay = Relay::start(std::move(sock), *target);
  state->plan = capture::plan(card, encoder, size.width, size.height, fps, kbps,
                     "rtp://127.0.0.1:" + std::to_string(state->relay->port()));
  state->errors = std::make_shared<ChildErrors>(encoder_name(state->plan));
  auto child = spawn(state->ffmpeg, state->plan, state->errors, state->watchers);
  if (!child) return std::unexpected(child.error());  // the relay stops with the state
  state->child = std::move(*child);
  state->relay->arm(state->child.get().pid());
  logger()->info("kms: capture card={} screen={} size={} fps={} kbps={} encoder={}", card,
                 *screen ? size_text(**screen) : std::string("unknown"), size_text(size), fps, kbps,
                 encoder == pipeline::HwEncoder::Vaapi ? "vaapi" : "software");
  Kms kms(std::move(state));
  kms.state_->started = kms.now();
  kms.state_->build_gen = 1;
  return kms;
}

Kms::Kms(std::unique_ptr<State> state) : state_(std::move(state)) {}
Kms::Kms(Kms&&) noexcept = default;
Kms& Kms::operator=(Kms&&) noexcept = default;
std::uint32_t Kms::build_gen() const { return state_->build_gen; }
const pipeline::StreamPlan& Kms::plan() const { return state_->plan; }
std::uint16_t Kms::relay_port() const { return state_->relay->port(); }

Kms::~Kms() {
  if (!state_) return;
  state_->child = proc::OwnedChild();  // kill and reap first
  state_->relay.reset();
}

pid_t Kms::child_pid() {
  if (!state_->child.has_child()) return -1;
  auto status = state_->child.get().try_wait();
  if (!status || *status) return -1;
  return state_->child.get().pid();
}

bool Kms::screen_off() const { return state_->errors->screen_off(); }

bool Kms::gave_picture() const { return state_->relay->relayed() > 0; }

std::optional<Fault> Kms::fault() const {
  const auto& ended = state_->pictureless_end;
  if (!ended || gave_picture()) return std::nullopt;
  return Fault{.encoder = ended->encoder_failed(), .detail = ended->first_line()};
}

void Kms::restart() {
  auto& s = *state_;
  if (s.child.has_child()) proc::terminate_child(s.child.get());
  auto errors = std::make_shared<ChildErrors>(encoder_name(s.plan));
  auto child = spawn(s.ffmpeg, s.plan, errors, s.watchers);
  if (!child) {
    logger()->warn("kms: restart failed error={}", child.error());
    return;
  }
  s.child = std::move(*child);
  s.errors = std::move(errors);
  s.relay->arm(s.child.get().pid());  // only the new child is heard from now on
  s.started = now();
  ++s.build_gen;
}

void Kms::wake_screen() {
  auto& s = *state_;
  if (!s.errors->take_screen_off()) return;
  const auto t = now();
  if (s.last_wake && t - *s.last_wake < kWakeGap) return;
  wake(s.options);
  s.last_wake = t;
}

void Kms::keep_alive() {
  auto& s = *state_;
  if (s.child.has_child()) {
    auto status = s.child.get().try_wait();
    if (status && !*status) return;  // still running
  }
  const bool pictureless = !gave_picture();
  if (pictureless) s.pictureless_end = s.errors;
  if (now() - s.started < (pictureless ? s.retry_gap : kRestartGap)) return;
  if (pictureless) s.retry_gap = std::min(s.retry_gap * 2, kMaxRetryGap);
  wake_screen();
  const std::string card = display_card(s.options.drm_class, s.options.dev_dri);
  if (auto screen = screen_size(s.ffmpeg, card)) {
    const Size fit = output_size({s.plan.width, s.plan.height}, screen);
    s.plan.width = fit.width;
    s.plan.height = fit.height;
  }
  s.plan.input = card;
  restart();
}

bool Kms::set_bitrate(std::uint32_t kbps) {
  auto& s = *state_;
  const std::uint32_t next = std::clamp(kbps, kMinKbps, kMaxKbps);
  const std::uint32_t current = s.plan.bitrate_kbps;
  const std::uint64_t distance = next > current ? next - current : current - next;
  if (distance * 10 < current || now() - s.started < kBitrateGap) return false;
  s.plan.bitrate_kbps = next;
  restart();
  return true;
}

}  // namespace quillory_desktop_helper::linux::capture
