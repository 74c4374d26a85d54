// The KMS probes: which ffmpeg, which card, the screen size, the encoder.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/pipeline/command.h"
#include "desktop_helper/linux/capture.h"

namespace quillory_desktop_helper::linux::capture {

namespace {

const quillory_base::log::Logger& logger() {
  static const auto log = quillory_base::log::get("quillory_desktop_helper::linux::capture");
  return log;
}

// The device listing is quick; a candidate that hangs in it must not stop
// the service's captures for good.
constexpr std::chrono::seconds kDevicesLimit{30};
// Sides below this are not a screen ("32x32" is an icon or a cursor plane).
constexpr std::uint32_t kMinSide = 64;

std::string read_trimmed(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(quillory_base::text::trim_ascii(ss.str()));
}

std::optional<std::uint32_t> side(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string encoder_name(pipeline::HwEncoder e) { return e == pipeline::HwEncoder::Vaapi ? "vaapi" : "software"; }

}  // namespace

std::vector<std::string> ffmpeg_candidates() {
  std::vector<std::string> out;
  if (auto v = quillory_base::sys::env("QUILLORY_SERVICE_FFMPEG")) out.emplace_back(*v);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back((exe.parent_path() / "resources" / "ffmpeg").string());
    out.push_back((exe.parent_path() / "ffmpeg").string());
  }
  out.emplace_back("/usr/lib/Quillory/resources/ffmpeg");
  out.emplace_back("/usr/bin/ffmpeg");
  return out;
}

std::optional<std::string> choose_ffmpeg(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    (void)fs::status(c, ec);
    if (ec || !fs::exists(c, ec)) continue;
    proc::Command cmd(c);
    cmd.args({"-hide_banner", "-devices"}).die_with_parent();
    if (proc::run_for_output(std::move(cmd), kDevicesLimit).find("kmsgrab") != std::string::npos) return c;
  }
  return std::nullopt;
}

const std::optional<std::string>& ffmpeg() {
  static const std::optional<std::string> chosen = [] {
    auto found = choose_ffmpeg(ffmpeg_candidates());
    if (found)
      logger()->info("kms: ffmpeg with kmsgrab ffmpeg={}", *found);
    else
      logger()->warn("kms: no ffmpeg with kmsgrab; the KMS capture is off");
    return found;
  }();
  return chosen;
}

std::optional<ProbeRun> run_with_timeout(proc::Command cmd, std::chrono::milliseconds limit) {
  cmd.stdin_from(proc::Stdio::Null).stdout_to(proc::Stdio::Null).stderr_to(proc::Stdio::Pipe).die_with_parent();
  auto child = proc::OwnedChild::spawn(cmd);
  if (!child) return std::nullopt;
  std::string err;
  quillory_base::rt::Thread reader;
  try {
    reader = quillory_base::rt::Thread("kms-probe-err", [fd = std::make_shared<proc::Fd>(child->get().take_stderr()), &err] {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        err.append(buf, static_cast<std::size_t>(n));
      }
    });
  } catch (const std::system_error&) {
    logger()->critical("kms: failed to spawn thread");
    std::abort();
  }
  proc::probe::Pending pending(std::move(*child));
  auto status = proc::probe::wait(pending, std::chrono::steady_clock::now() + limit, kProbePoll);
  if (!status || !*status) {
    pending = proc::probe::Pending(proc::OwnedChild());  // kills and reaps: the pipe closes
    reader.join();
    return std::nullopt;
  }
  reader.join();  // the child has ended, and with it its end of the pipe
  return ProbeRun{(*status)->success(), quillory_base::text::from_utf8_lossy(err)};
}

std::string display_card(const fs::path& drm_class, const fs::path& dev_dri) {
  struct Kept {
    std::string card;
    bool enabled;
  };
  std::vector<Kept> kept;
  std::error_code ec;
  for (fs::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = quillory_base::text::from_utf8_lossy(it->path().filename().string());
    const auto dash = name.find('-');
    if (!name.starts_with("card") || dash == std::string::npos || dash < 4) continue;
    if (read_trimmed(it->path() / "status") != "connected") continue;
    kept.push_back({name.substr(0, dash), read_trimmed(it->path() / "enabled") == "enabled"});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.enabled != b.enabled) return a.enabled;
    return a.card < b.card;
  });
  return (dev_dri / (kept.empty() ? std::string("card0") : kept.front().card)).string();
}

std::optional<Size> parse_video_size(std::string_view err) {
  std::size_t at = 0;
  while (at < err.size()) {
    auto nl = err.find('\n', at);
    if (nl == std::string_view::npos) nl = err.size();
    const std::string_view line = err.substr(at, nl - at);
    at = nl + 1;
    if (line.find("Video:") == std::string_view::npos) continue;
    std::size_t p = 0;
    while (p <= line.size()) {
      auto q = line.find_first_of(", ", p);
      if (q == std::string_view::npos) q = line.size();
      const std::string_view piece = line.substr(p, q - p);
      p = q + 1;
      const auto x = piece.find('x');
      if (x == std::string_view::npos) continue;
      auto w = side(piece.substr(0, x));
      auto h = side(piece.substr(x + 1));
      if (w && h && *w >= kMinSide && *h >= kMinSide) return Size{*w, *h};
    }
    return std::nullopt;  // only the first "Video:" line counts
  }
  return std::nullopt;
}

ScreenProbe probe_screen(const std::string& ffmpeg, const std::string& card) {
  proc::Command cmd(ffmpeg);
  cmd.args({"-hide_banner", "-device", card, "-f", "kmsgrab", "-i", "-", "-frames:v", "1", "-f", "null", "-"});
  auto run = run_with_timeout(std::move(cmd), kScreenProbeLimit);
  if (!run) return {};
  return {.size = parse_video_size(run->err), .no_planes = run->err.find(kNoUsablePlanes) != std::string::npos};
}

std::optional<Size> screen_size(const std::string& ffmpeg, const std::string& card) {
  return probe_screen(ffmpeg, card).size;
}

pipeline::StreamPlan plan(const std::string& card, pipeline::HwEncoder encoder, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fps, std::uint32_t kbps, const std::string& url) {
  pipeline::StreamPlan p;
  p.input = card;
  p.capture = pipeline::CaptureMethod::Kmsgrab;
  p.codec = pipeline::VCodec::H264;
  p.encoder = encoder;
  p.width = width;
  p.height = height;
  p.fps = fps;
  p.bitrate_kbps = kbps;
  if (url.find("pkt_size=") != std::string::npos)
    p.url = url;
  else
    p.url = url + (url.find('?') != std::string::npos ? "&" : "?") + std::string(kPacketSize);
  return p;
}

pipeline::HwEncoder test_encoder(const std::string& ffmpeg, const std::string& card) {
  auto args = pipeline::encode_command(plan(card, pipeline::HwEncoder::Vaapi, 640, 360, 30, 2000, "rtp://127.0.0.1:9")).args;
  args.erase(std::find(args.begin(), args.end(), "-bsf:v"), args.end());
  args.insert(args.end(), {"-frames:v", "1", "-f", "null", "-"});
  proc::Command cmd(ffmpeg);
  cmd.args(std::move(args));
  auto run = run_with_timeout(std::move(cmd), kEncoderProbeLimit);
  return run && run->success ? pipeline::HwEncoder::Vaapi : pipeline::HwEncoder::Software;
}

pipeline::HwEncoder encoder_for(const std::string& card) {
  static std::mutex mu;  // guards cache; never held during the test encode
  static std::vector<std::pair<std::string, pipeline::HwEncoder>> cache;
  {
    std::lock_guard lock(mu);
    for (const auto& [c, e] : cache)
      if (c == card) return e;
  }
  pipeline::HwEncoder answer = pipeline::HwEncoder::Software;
  const auto forced = quillory_base::sys::env("QUILLORY_KMS_ENCODER");
  if (!(forced && *forced == "software") && ffmpeg()) answer = test_encoder(*ffmpeg(), card);
  logger()->info("kms: encoder card={} encoder={}", card, encoder_name(answer));
  std::lock_guard lock(mu);
  cache.emplace_back(card, answer);
  return answer;
}

}  // namespace quillory_desktop_helper::linux::capture
