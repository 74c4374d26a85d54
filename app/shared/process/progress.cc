#include "app/shared/process/progress.h"

#include <charconv>

#include "base/text/text.h"

namespace quillory::process {

void Diagnostics::push(std::string_view line) {
  if (line.find('=') != std::string_view::npos && line.find("rror") == std::string_view::npos) return;
  if (lines_.size() == kMaxLines) lines_.pop_front();
  lines_.emplace_back(line);
}

std::string Diagnostics::joined() const {
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

std::optional<FrameClock::Observed> FrameClock::observe(std::string_view value,
                                                        std::chrono::steady_clock::time_point now) {
  std::string_view v = quillory_base::text::trim(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t frames = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), frames);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  std::optional<float> rate;
  if (last_at_ && last_frames_ < frames) {
    const float secs = std::chrono::duration<float>(now - *last_at_).count();
    rate = secs * 1000.0f / static_cast<float>(frames - last_frames_);
  }
  last_frames_ = frames;
  last_at_ = now;
  return Observed{frames > 0, rate};
}

void EncodeProgress::read(const std::shared_ptr<EncodeProgress>& progress, quillory_base::proc::Fd stderr_pipe,
                          const std::function<void(float)>& on_sample) {
  Lines lines(std::move(stderr_pipe));
  FrameClock clock;
  for (;;) {
    auto line = lines.next_raw_line();
    if (!line || !*line) break;  // end of stream or a read error
    const std::string l = quillory_base::text::from_utf8_lossy(**line);
    if (l.size() >= 6 && l.starts_with("frame=")) {
      if (auto seen = clock.observe(std::string_view(l).substr(6), std::chrono::steady_clock::now())) {
        if (seen->above_zero) progress->frames_seen.store(true);
        if (seen->ms_per_frame && on_sample) on_sample(*seen->ms_per_frame);
      }
      continue;
    }
    std::lock_guard lock(progress->mu);
    progress->diag.push(l);
  }
}

std::string EncodeProgress::diagnostics() const {
  std::lock_guard lock(mu);
  return diag.joined();
}

}  // namespace quillory::process
