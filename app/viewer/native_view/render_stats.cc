#include "app/viewer/native_view/render_stats.h"

#include <charconv>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "app/shared/events/events.h"
#include "app/shared/util/xrandr.h"
#include "app/shell/gtk/shell.h"
#include "app/viewer/io_cmds/capture.h"
#include "app/viewer/kbdhook/linux.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "base/rt/thread.h"
#include "base/short_names.h"
#include "base/text/text.h"

namespace quillory::native_view::render_stats {
namespace {

constexpr std::string_view kFps = "vidsink-fps ";
constexpr std::string_view kDims = "vidsink-dims ";
constexpr std::string_view kDec = "vidsink-dec ";
constexpr std::string_view kHold = "vidsink-hold ";

// The white-space separated tokens of `s` (Unicode White_Space).
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = text::next_scalar(s, pos);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view token(const std::vector<std::string_view>& t, std::size_t i) { return i < t.size() ? t[i] : ""; }

// A decimal floating-point number; 0 for anything else, a negative value, an
// infinity or a NaN.
double non_negative(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (!std::isfinite(v) || v < 0) return 0;
  return v;
}

std::uint32_t count_or_zero(std::string_view s) { return util::parse_u32(s).value_or(0); }

std::string vstats_payload(std::uint64_t id, const protocol::Sample& s) {
  return json::write(events::PlayVStats{.id = id, .fps = s.fps, .drops = 0, .mbps = s.mbps, .decode_ms = s.decode_ms});
}

// The per-renderer state of start_render_reader, for the reader's whole life.
class RenderReader {
 public:
  RenderReader(std::shared_ptr<StatusSink> sink, std::uint64_t id, PlayIdCell cell)
      : sink_(std::move(sink)), id_(id), cell_(std::move(cell)) {}

  void handle(std::string_view line) {
    const std::uint64_t id = cell_ ? cell_->load() : id_;
    if (!first_seen_) {
      first_seen_ = true;
      log_->info("renderer first stdout line line={}", line);
    }
    if (line.starts_with(kHold)) {
      const auto t = tokens(line.substr(kHold.size()));
      const std::string_view reason = t.empty() ? "?" : t[0];
      log_->info("renderer loss hold id={} end={} frames={} ms={}", id, reason, count_or_zero(token(t, 1)),
                 count_or_zero(token(t, 2)));
    } else if (auto s = protocol::sample(line)) {
      on_sample(id, *s);
    } else if (line.starts_with(kDims)) {
      if (auto d = protocol::dimensions(line.substr(kDims.size()))) sink_->emit("play-dims", dims_payload(id, *d));
    } else if (line.starts_with(kDec)) {
      const auto t = tokens(line.substr(kDec.size()));
      if (t.empty()) return;
      const std::string_view marker = t.size() > 1 ? t[1] : "na";
      sink_->emit("play-decoder", json::write(json::Value::array({id, std::string(t[0]), std::string(marker)})));
    } else {
      on_overlay(tokens(line));
    }
  }

 private:
  void on_sample(std::uint64_t id, const protocol::Sample& s) {
    if (s.size && s.size->w >= 2 && s.size->h >= 2) sink_->emit("play-dims", dims_payload(id, *s.size));
    log_->debug("render stats fps={} mbps={} decode_ms={}", s.fps, s.mbps, s.decode_ms);
    sink_->emit("play-vstats", vstats_payload(id, s));
    if (ready_sent_ && ready_id_ == id) return;
    if (s.fps > 0 || s.mbps > 0) {
      sink_->emit("play-ready", json::write(id));
      ready_id_ = id;
      ready_sent_ = true;
    }
  }

  void on_overlay(const std::vector<std::string_view>& t) {
    if (token(t, 0) != "ov") return;
    if (token(t, 1) == "engage") {
      sink_->engage_render();
    } else if (token(t, 1) == "focus") {
      sink_->set_render_focused(token(t, 2) == "1");
    }
  }

  std::shared_ptr<StatusSink> sink_;
  std::uint64_t id_;
  PlayIdCell cell_;
  // The log target its lines have always carried, from when it lived with the play.
  quillory_base::log::Logger log_ = quillory_base::log::get("quillory::play::render_stats");
  bool first_seen_ = false;
  bool ready_sent_ = false;
  std::uint64_t ready_id_ = 0;
};

// Runs `handle` on every line of `out` on a thread of `readers`, which ends
// at the end of the stream, a read error or a line that is not UTF-8.
template <class Handle>
void read_lines(quillory_base::rt::ThreadSet& readers, proc::Fd out, Handle handle) {
  // Shared: the set keeps a copy of the function, the pipe goes to the reader.
  readers.start("render-status", [out = std::make_shared<proc::Fd>(std::move(out)), handle = std::move(handle)]() mutable {
    proc::LineReader lines(std::move(*out), proc::LineReader::kDefaultMaxLine);
    for (;;) {
      auto line = lines.next_line();
      if (!line || !*line) return;
      handle(**line);
    }
  });
}

class AppSink final : public StatusSink {
 public:
  AppSink(shell::App& app, io_cmds::Capture& capture)
      : app_(&app), capture_(&capture), flags_(capture.hooks().shared_flags()), main_(app.main_thread()) {}

  // Posted straight to the main thread the sink holds a share of, not through
  // events::emit, which asks `app` for it: a reader may outlive the App, and
  // the main thread refuses jobs once its loop has ended.
  void emit(std::string_view name, std::string payload_json) override {
    (void)main_->post([app = app_, name = std::string(name), payload = std::move(payload_json)] {
      app->emit(name, payload);
    });
  }
  // Posted like the events: the main thread drops it once the loop has
  // ended, before the capture's owner goes.
  void engage_render() override {
    (void)main_->post([app = app_, capture = capture_] { io_cmds::engage_render(*capture, *app); });
  }
  // On the reader's thread, through the sink's share of the capture's flags.
  void set_render_focused(bool focused) override { (void)flags_->RENDER_FOCUSED.exchange(focused); }

 private:
  shell::App* app_;
  io_cmds::Capture* capture_;  // read on the main thread only
  std::shared_ptr<kbdhook::linux::Flags> flags_;
  std::shared_ptr<shell::MainThread> main_;
};

}  // namespace

std::string dims_payload(std::uint64_t id, protocol::Size s) { return json::write(json::Value::array({id, s.w, s.h})); }

namespace protocol {

std::optional<Size> dimensions(std::string_view s) {
  s = text::trim(s);
  const auto x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = util::parse_u32(s.substr(0, x));
  const auto h = util::parse_u32(s.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return Size{*w, *h};
}

std::optional<Sample> sample(std::string_view line) {
  if (!line.starts_with(kFps)) return std::nullopt;
  const auto t = tokens(line.substr(kFps.size()));
  Sample s;
  s.fps = non_negative(token(t, 0));
  if (t.size() > 1) s.size = dimensions(t[1]);
  s.mbps = non_negative(token(t, 2));
  s.decode_ms = non_negative(token(t, 3));
  return s;
}

}  // namespace protocol

std::shared_ptr<StatusSink> app_sink(shell::App& app, io_cmds::Capture& capture) {
  return std::make_shared<AppSink>(app, capture);
}

void start_render_reader(quillory_base::rt::ThreadSet& readers, std::shared_ptr<StatusSink> sink, std::uint64_t id,
                         proc::Fd out, PlayIdCell cell) {
  auto reader = std::make_shared<RenderReader>(std::move(sink), id, std::move(cell));
  read_lines(readers, std::move(out), [reader](std::string_view line) { reader->handle(line); });
}

void start_vidsink_stats(quillory_base::rt::ThreadSet& readers, std::shared_ptr<StatusSink> sink, std::uint64_t id,
                         proc::Fd out) {
  read_lines(readers, std::move(out), [sink = std::move(sink), id](std::string_view line) {
    if (auto s = protocol::sample(line)) sink->emit("play-vstats", vstats_payload(id, *s));
  });
}

}  // namespace quillory::native_view::render_stats
