#pragma once

// What an encoder child prints on stderr: ffmpeg's "-progress pipe:2" blocks
// of key=value lines, whose "frame=" line counts encoded frames, and the
// diagnostics worth showing when the encoder fails.
//
//   auto progress = std::make_shared<process::EncodeProgress>();
//   rt::Thread reader("encode-progress", [=, fd = std::make_shared<Fd>(child.take_stderr())] {
//     process::EncodeProgress::read(progress, std::move(*fd), on_sample);
//   });
//   if (!progress->frames_seen) log(progress->diagnostics());

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/proc/proc.h"

namespace quillory::process {

// Lines of a child's stdout with bounded memory.
using Lines = quillory_base::proc::LineReader;

// The last kMaxLines diagnostic lines, oldest first.
class Diagnostics {
 public:
  static constexpr std::size_t kMaxLines = 14;  // enough for ffmpeg's error context, bounded
  // Drops key=value lines unless they mention an error ("rror").
  void push(std::string_view line);
  std::string joined() const;  // " | " between lines
  std::size_t size() const { return lines_.size(); }

 private:
  std::deque<std::string> lines_;
};

// Turns successive frame counts into milliseconds per frame.
class FrameClock {
 public:
  struct Observed {
    bool above_zero;
    std::optional<float> ms_per_frame;
  };
  // `value` is the text after "frame="; nothing when it is not an unsigned
  // 64-bit decimal (an optional "+", surrounding white space allowed).
  std::optional<Observed> observe(std::string_view value, std::chrono::steady_clock::time_point now);

 private:
  std::uint64_t last_frames_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_at_;
};

struct EncodeProgress {
  mutable std::mutex mu;
  Diagnostics diag;  // guarded by mu
  std::atomic<bool> frames_seen{false};

  // Reads the encoder's stderr until it ends; `on_sample` gets milliseconds
  // per frame. Runs on a thread of its own.
  static void read(const std::shared_ptr<EncodeProgress>& progress, quillory_base::proc::Fd stderr_pipe,
                   const std::function<void(float)>& on_sample);
  std::string diagnostics() const;
};

}  // namespace quillory::process
