#include "app/shared/process/grab.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "app/shared/private_tmp/private_tmp.h"
#include "app/shared/process/probe.h"
#include "base/log/log.h"
#include "base/rt/time.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/capture/session.h"
#include "core/fsutil.h"
#include "core/pipeline/command.h"

namespace quillory::process {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than any grab may take; caps a caller's budget so that the deadline
// cannot overflow the clock.
constexpr std::chrono::nanoseconds kMaxBudget = std::chrono::hours(24);

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_app::process"); }

using private_tmp::TempFile;

// The whole file, or the operating system's error.
std::expected<std::vector<std::uint8_t>, std::error_code> read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

std::string temp_file_error(const private_tmp::Error& e) { return "screen grab temp file: " + e.text(); }

bool has_content(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return !ec && size > 0;
}

// The portal's image, asked for with what is left of the budget.
std::expected<fs::path, std::string> portal_step(rt::Runtime& runtime, Clock::time_point deadline) {
  const auto now = Clock::now();
  const auto remaining = deadline > now ? deadline - now : Clock::duration::zero();
  // A spent budget gives the portal no time at all: no dialog is shown.
  if (remaining <= Clock::duration::zero()) return std::unexpected(std::string(kPortalTimedOut));
  auto bounded = rt::timeout(remaining, portal_grab());
  auto answer = runtime.block_on(std::move(bounded));
  if (!answer) return std::unexpected(std::string(kPortalTimedOut));
  if (!*answer) return std::unexpected("the screenshot portal failed: " + answer->error());
  const std::string& uri = **answer;
  auto file = portal_file(uri);
  if (!file) return std::unexpected("the screenshot portal gave no file: " + uri);
  return *file;
}

}  // namespace

std::string x11_display() {
  auto v = quillory_base::sys::env("DISPLAY");
  if (!v || !quillory_base::text::is_valid_utf8(*v)) return ":0.0";
  return std::string(*v);
}

std::vector<std::string> x11_input_args(std::string_view display, const std::optional<Region>& region) {
  std::vector<std::string> args{"-f", "x11grab", "-framerate", "1"};
  if (region) {
    args.push_back("-video_size");
    args.push_back(fmt::format("{}x{}", region->width, region->height));
    args.push_back("-i");
    args.push_back(fmt::format("{}+{},{}", display, region->x, region->y));
  } else {
    args.push_back("-i");
    args.push_back(std::string(display));
  }
  return args;
}

std::vector<std::string> grab_args(const std::vector<std::string>& input, const GrabSpec& spec,
                                   const fs::path& jpeg, const std::optional<fs::path>& thumb) {
  namespace pipeline = quillory_core::pipeline;
  const Crop& c = spec.crop;
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), input.begin(), input.end());

  const auto width = std::max(spec.max_width, kMinGrabWidth);
  const auto scale = fmt::format("scale='min(iw,{})':-2", width);
  const auto quality = std::clamp(spec.quality, kBestQuality, kWorstQuality);
  for (auto a : {std::string("-frames:v"), std::string("1"), std::string("-vf"),
                 pipeline::grab_filters(c.x, c.y, c.width, c.height, scale), std::string("-q:v"),
                 std::to_string(quality), jpeg.string()})
    args.push_back(std::move(a));

  if (spec.thumbnail && thumb) {
    const auto gray = fmt::format("scale={}:{},format=gray", spec.thumbnail->width, spec.thumbnail->height);
    for (auto a : {std::string("-frames:v"), std::string("1"), std::string("-vf"),
                   pipeline::grab_filters(c.x, c.y, c.width, c.height, gray), std::string("-f"),
                   std::string("rawvideo"), thumb->string()})
      args.push_back(std::move(a));
  }
  return args;
}

ShotTool wayland_tool(std::string_view desktop, const fs::path& out) {
  const std::string lower = quillory_base::text::ascii_lower(desktop);
  if (lower.find("gnome") != std::string::npos) return {"gnome-screenshot", {"-p", "-f", out.string()}};
  if (lower.find("kde") != std::string::npos)
    return {"spectacle", {"-b", "-n", "-f", "-p", "-o", out.string()}};
  return {"grim", {"-c", out.string()}};
}

std::expected<fs::path, std::string> wayland_grab(rt::Runtime& runtime, private_tmp::PrivateTmp& tmp,
                                                  Clock::time_point deadline) {
  auto dir = tmp.dir();
  if (!dir) return std::unexpected(temp_file_error(dir.error()));
  const fs::path out = *dir / fmt::format("grab-raw-{:016x}.png", quillory_core::fsutil::random_u64());

  std::string desktop;
  if (auto v = quillory_base::sys::env("XDG_CURRENT_DESKTOP"); v && quillory_base::text::is_valid_utf8(*v))
    desktop = std::string(*v);
  auto tool = wayland_tool(desktop, out);
  Command cmd(tool.program);
  cmd.args(tool.args);
  auto ran = run_until(std::move(cmd), deadline, tool.program);
  std::error_code ignored;
  if (!ran) {
    logger()->info("wayland screen grab: trying the portal tool={} error={}", tool.program, ran.error());
    fs::remove(out, ignored);
  } else if (!has_content(out)) {
    logger()->info("wayland screen grab: no image, trying the portal tool={}", tool.program);
    fs::remove(out, ignored);
  } else {
    return out;
  }
  return portal_step(runtime, deadline);
}

std::expected<Grab, std::string> grab_desktop(rt::Runtime& runtime, private_tmp::PrivateTmp& tmp,
                                              const std::string& ffmpeg, const GrabSpec& spec,
                                              std::chrono::nanoseconds budget,
                                              const std::optional<Region>& region) {
  rt::assert_off_runtime_worker("process::grab_desktop");
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::min(budget, kMaxBudget));

  auto jpeg_path = tmp.reserve("grab", "jpg");
  if (!jpeg_path) return std::unexpected(temp_file_error(jpeg_path.error()));
  TempFile jpeg(std::move(*jpeg_path));
  std::optional<TempFile> thumb;
  if (spec.thumbnail) {
    auto thumb_path = tmp.reserve("grab-thumb", "raw");
    if (!thumb_path) return std::unexpected(temp_file_error(thumb_path.error()));
    thumb.emplace(std::move(*thumb_path));
  }

  std::vector<std::string> input;
  std::optional<TempFile> image;
  if (quillory_core::capture::is_wayland()) {
    auto file = wayland_grab(runtime, tmp, deadline);
    if (!file) return std::unexpected(file.error());
    image.emplace(*file);
    input = {"-i", file->string()};
  } else {
    input = x11_input_args(x11_display(), region);
  }

  std::optional<fs::path> thumb_out;
  if (thumb) thumb_out = thumb->path();
  Command cmd(ffmpeg);
  cmd.args(grab_args(input, spec, jpeg.path(), thumb_out));
  auto ran = run_until(std::move(cmd), deadline, "ffmpeg");
  image.reset();  // the source image is done with, whatever the outcome
  if (!ran) return std::unexpected(ran.error());

  auto bytes = read_all(jpeg.path());
  if (!bytes) return std::unexpected("screen grab output unreadable: " + bytes.error().message());
  Grab grab{.jpeg = std::move(*bytes), .thumbnail = {}};
  if (thumb) {
    if (auto gray = read_all(thumb->path())) grab.thumbnail = std::move(*gray);
  }
  return grab;
}

}  // namespace quillory::process
