#pragma once

// A log line that another computer can make us write at will (the refusal
// of a made-up request, repeated as fast as a peer sends it), kept to a
// bounded rate: the first line is written as it comes, then at most one per
// interval, and a written line carries the number of lines left out since
// the one before it as its last field, `suppressed`. What was left out after
// the last written line is written when the limiter goes: the last of those
// lines, with the count of the others. One limiter per line and per source
// (a session), so one peer's flood hides nothing of another's.
//
//   log::LimitedLine unknown(logger());   // a member of the session's object
//   unknown.info(clock.now(), "clipboard: a ClipGet for an unknown offer (clip: {})", clip);
//   // "… (clip: 7)", nothing more for kLimitedEvery, then "… (clip: 9, suppressed: 998)"
//
// Time comes from the caller (its injected clock). Thread-safety: any thread;
// one leaf mutex, held for the bookkeeping only, never while a line is
// written.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/log.h"

namespace quillory_base::log {

// A flood of one line costs one line per 10 s; a single fault still shows at
// once, and a fault that recurs now and then is written each time.
inline constexpr std::chrono::seconds kLimitedEvery{10};

class LimitedLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LimitedLine(Logger logger, Clock::duration every = kLimitedEvery);
  // Writes the last line left out since the last written one, if any.
  ~LimitedLine();
  LimitedLine(const LimitedLine&) = delete;
  LimitedLine& operator=(const LimitedLine&) = delete;

  // Writes the line at level info, unless a line of this limiter was written
  // less than the interval before `now`: then it is only counted.
  template <class... Args>
  void info(Clock::time_point now, fmt::format_string<Args...> format, Args&&... args) {
    write(now, fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void write(Clock::time_point now, std::string line);

  Logger logger_;
  Clock::duration every_;
  std::mutex mu_;                             // a leaf lock
  std::optional<Clock::time_point> written_;  // guarded by mu_: when the last line went out
  std::uint64_t left_out_ = 0;                // guarded by mu_: lines left out since then
  std::string last_left_out_;                 // guarded by mu_: the latest of them
};

// `line` with "suppressed: <n>" as its last field: inside its closing
// parenthesis when it ends with fields ("… (clip: 7)" → "… (clip: 7,
// suppressed: 3)"), else in parentheses of its own; unchanged for 0.
std::string with_suppressed(std::string_view line, std::uint64_t n);

}  // namespace quillory_base::log
