#include "core/audio/sink_unix.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <charconv>

#include "base/log/log.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/audio/marker.h"
#include "core/fsutil.h"

namespace quillory_core::audio::sink_unix {
namespace {

using settings::ChannelLayout;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_core::audio::sink_unix"); }

// A sound server that stops answering must not hold the host silence (and
// the session clean-ups waiting on it) for ever.
constexpr std::chrono::seconds kPactlLimit{10};

// Reads both pipes to their end without letting either fill up; false when
// `deadline` passed first.
bool drain(proc::Fd& out, proc::Fd& err, std::string& out_bytes, std::string& err_bytes,
           std::chrono::steady_clock::time_point deadline) {
  std::array<char, 4096> buf{};
  while (out || err) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::array<pollfd, 2> fds{pollfd{out ? out.get() : -1, POLLIN, 0}, pollfd{err ? err.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (int i = 0; i < 2; ++i) {
      proc::Fd& fd = i == 0 ? out : err;
      if (!fd || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      (i == 0 ? out_bytes : err_bytes).append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool names_our_sink(std::string_view arguments) {
  std::size_t i = 0;
  while (i < arguments.size()) {
    while (i < arguments.size() && std::isspace(static_cast<unsigned char>(arguments[i]))) ++i;
    std::size_t j = i;
    while (j < arguments.size() && !std::isspace(static_cast<unsigned char>(arguments[j]))) ++j;
    if (arguments.substr(i, j - i) == "sink_name=quillory_silent") return true;
    i = j;
  }
  return false;
}

}  // namespace

std::string channel_map(ChannelLayout layout) {
  switch (layout) {
    case ChannelLayout::Surround51:
      return "front-left,front-right,front-center,lfe,rear-left,rear-right";
    case ChannelLayout::Surround71:
      return "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
    case ChannelLayout::Stereo:
      break;
  }
  return "front-left,front-right";
}

namespace linux {

std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args.front();
  proc::Command cmd("pactl");
  cmd.args(args).stdin_from(proc::Stdio::Null).stdout_to(proc::Stdio::Pipe).stderr_to(proc::Stdio::Pipe);
  auto child = proc::spawn(cmd);
  if (!child) return std::unexpected("pactl " + first + ": " + child.error());
  std::string out, err;
  proc::Fd out_fd = child->take_stdout();
  proc::Fd err_fd = child->take_stderr();
  if (!drain(out_fd, err_fd, out, err, std::chrono::steady_clock::now() + kPactlLimit)) {
    (void)child->kill();
    (void)child->wait();
    return std::unexpected("pactl " + first + ": timed out");
  }
  auto status = child->wait();
  if (!status) return std::unexpected("pactl " + first + ": " + status.error());
  if (!status->success()) {
    return std::unexpected("pactl " + first + " exited " + status->to_string() + ": " +
                           std::string(text::trim(text::from_utf8_lossy(err))));
  }
  return std::string(text::trim(text::from_utf8_lossy(out)));
}

std::optional<std::uint32_t> parse_index(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

void unload_stale() {
  auto listing = pactl({"list", "short", "modules"});
  if (!listing) return;
  for (auto line : lines_of(*listing)) {
    const auto fields = split_tabs(line);
    if (fields.size() < 3) continue;
    const auto index = std::string(text::trim(fields[0]));
    if (!parse_index(index) || text::trim(fields[1]) != "module-null-sink") continue;
    std::string rest;
    for (std::size_t i = 2; i < fields.size(); ++i) rest += fields[i] + " ";
    if (!names_our_sink(rest)) continue;
    (void)pactl({"unload-module", index});
  }
}

std::filesystem::path host_silent_marker_path() {
  return marker::dir_from_env("XDG_RUNTIME_DIR") /
         ("quillory-host-silent-" + std::to_string(::getuid()) + ".marker");
}

}  // namespace linux

HostSilentGuard& HostSilentGuard::operator=(HostSilentGuard&& o) noexcept {
  if (this != &o) {
    release();
    sink_ = std::exchange(o.sink_, std::nullopt);
  }
  return *this;
}

void HostSilentGuard::release() {
  auto sink = std::exchange(sink_, std::nullopt);
  if (!sink) return;
  if (sink->previous_default) {
    if (auto r = linux::pactl({"set-default-sink", *sink->previous_default}); !r)
      logger()->warn("quillory host-silent: restore default sink failed: {}", r.error());
  }
  if (auto r = linux::pactl({"unload-module", std::to_string(sink->module_id)}); !r) {
    logger()->warn("quillory host-silent: unload null sink failed module_id={} error={}", sink->module_id, r.error());
  } else {
    logger()->info("quillory host-silent: restored host audio (Linux)");
  }
  marker::remove(linux::host_silent_marker_path());
}

std::optional<Armed> arm(ChannelLayout layout) {
  using linux::pactl;
  linux::unload_stale();
  std::optional<std::string> previous;
  if (auto r = pactl({"get-default-sink"}); r && !r->empty()) previous = *r;
  const auto marker_path = linux::host_silent_marker_path();
  if (auto w = fsutil::write_private_atomic(marker_path, std::string_view(previous.value_or(""))); !w) {
    logger()->warn("quillory host-silent: failed to write crash-recovery marker (non-fatal) error={}",
                   w.error().message());
  }
  const int channels = settings::channel_count(layout);
  auto loaded = pactl({"load-module", "module-null-sink", std::string("sink_name=") + kNullSinkName, "rate=48000",
                       "format=float32le", "channels=" + std::to_string(channels), "channel_map=" + channel_map(layout),
                       "sink_properties=device.description=Quillory"});
  if (!loaded) {
    logger()->warn("quillory host-silent: null-sink load failed: {}", loaded.error());
    marker::remove(marker_path);
    return std::nullopt;
  }
  const auto module_id = linux::parse_index(*loaded);
  if (!module_id) {
    marker::remove(marker_path);
    return std::nullopt;
  }
  if (auto r = pactl({"set-default-sink", kNullSinkName}); !r) {
    logger()->warn("quillory host-silent: set-default-sink failed: {} \u2014 unloading null sink", r.error());
    (void)pactl({"unload-module", std::to_string(*module_id)});
    marker::remove(marker_path);
    return std::nullopt;
  }
  if (auto inputs = pactl({"list", "short", "sink-inputs"})) {
    for (auto line : lines_of(*inputs)) {
      const auto id = std::string(text::trim(line.substr(0, line.find('\t'))));
      if (id.empty()) continue;
      if (auto r = pactl({"move-sink-input", id, kNullSinkName}); !r)
        logger()->debug("quillory host-silent: move-sink-input {} failed: {}", id, r.error());
    }
  }
  logger()->info("quillory host-silent: redirected default sink to null sink (Linux) module_id={} channels={} "
                 "prev_default={}",
                 *module_id, channels, previous.value_or(""));
  return Armed{kMonitorSource, HostSilentGuard(linux::NullSink{previous, *module_id})};
}

void restore_stale_host_silent() {
  linux::unload_stale();
  auto saved = marker::take(linux::host_silent_marker_path());
  if (!saved) return;
  if (auto r = linux::pactl({"set-default-sink", *saved}); !r) {
    logger()->warn("quillory host-silent crash-restore: failed to restore default sink saved={} error={}", *saved,
                   r.error());
  } else {
    logger()->info("quillory host-silent crash-restore: restored default sink after abnormal exit saved={}", *saved);
  }
}

}  // namespace quillory_core::audio::sink_unix
