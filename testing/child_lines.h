#pragma once

// What a child program of a test prints: its standard output kept as lines to
// wait for, its standard error kept as text for failure messages, each read
// on a thread of its own until the pipe ends.
//
//   ChildLines lines(ChildLines::Text::Raw, ChildLines::Cursor::Shared);
//   lines.read(child);                              // takes the child's stdout and stderr
//   auto ready = lines.next("ready ", 8s);          // the whole line, or nothing in time
//   ...                                             // end the child, close its pipes
//   lines.join();
//
// The owner ends the child (so that both pipes end) before join() or the
// drop. Thread: any; the readers are its own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/proc/proc.h"
#include "base/short_names.h"

namespace quillory_testing {

class ChildLines {
 public:
  // How standard output is cut into lines: as UTF-8 text (reading stops at
  // the first line that is not), or as any bytes.
  enum class Text { Utf8, Raw };
  // Where a wait for a line starts looking: after the last line taken with
  // the same prefix, or after the last line taken with any prefix (the lines
  // passed over on the way are not looked at again).
  enum class Cursor { PerPrefix, Shared };

  ChildLines(Text text, Cursor cursor) : text_(text), cursor_(cursor) {}
  ~ChildLines() { join(); }
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  // Takes the standard output and error of `child` and starts reading them.
  // Once only.
  void read(proc::Child& child) {
    out_ = std::thread([this, fd = child.take_stdout()]() mutable { collect(std::move(fd), false); });
    err_ = std::thread([this, fd = child.take_stderr()]() mutable { collect(std::move(fd), true); });
  }

  // Waits for both readers; returns once both pipes have ended.
  void join() {
    if (out_.joinable()) out_.join();
    if (err_.joinable()) err_.join();
  }

  // The next line of standard output (by the Cursor of this reader) that
  // starts with `prefix`, whole, within `limit`; nothing in time.
  std::optional<std::string> next(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    std::size_t& cursor = cursors_[cursor_ == Cursor::PerPrefix ? prefix : std::string()];
    cv_.wait_for(lock, limit, [&] {
      for (; cursor < lines_.size(); ++cursor) {
        if (lines_[cursor].starts_with(prefix)) {
          found = lines_[cursor++];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // How many lines of standard output so far start with `prefix`.
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); }));
  }

  // The whole of standard error so far, each line ended with "\n".
  std::string err() {
    std::lock_guard lock(mu_);
    return err_text_;
  }
  // Its last `bytes` bytes.
  std::string err_tail(std::size_t bytes) {
    std::lock_guard lock(mu_);
    return err_text_.size() > bytes ? err_text_.substr(err_text_.size() - bytes) : err_text_;
  }

 private:
  void collect(proc::Fd fd, bool is_err) {
    proc::LineReader reader(std::move(fd));
    for (;;) {
      auto line = text_ == Text::Raw ? reader.next_raw_line() : reader.next_line();
      if (!line || !*line) break;
      std::lock_guard lock(mu_);
      if (is_err) {
        err_text_ += **line + "\n";
      } else {
        lines_.push_back(**line);
      }
      cv_.notify_all();
    }
  }

  const Text text_;
  const Cursor cursor_;
  std::thread out_, err_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;             // guarded by mu_
  std::map<std::string, std::size_t> cursors_;  // by prefix, or "" for all; guarded by mu_
  std::string err_text_;                        // guarded by mu_
};

}  // namespace quillory_testing
