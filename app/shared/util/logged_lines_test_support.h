#pragma once

// Every line the process logs while one LoggedLines lives, without the line
// end behind: as the log formats it ("<level> <logger>: <message> <fields>")
// without the time stamp in front, or in a spdlog pattern of the test's.
//
//   util::test::LoggedLines log(64);     // the process's only sink from here on
//   run_the_code();
//   EXPECT_EQ(log.lines(), (std::vector<std::string>{"info quillory::util: …"}));
//
//   util::test::LoggedLines log(16, "%l|%n|%v");
//   EXPECT_EQ(log.starting("info|quillory_app::process|").size(), 1u);
//
// Thread-safety: any thread logs; lines() reads under the sink's mutex. One
// LoggedLines at a time: it replaces every sink and clears them at the end.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"

namespace quillory::util::test {

class LoggedLines {
 public:
  // Keeps the last `capacity` lines, formatted by `pattern` when one is given.
  explicit LoggedLines(std::size_t capacity, std::string pattern = {})
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)), stamped_(pattern.empty()) {
    quillory_base::log::set_sinks({sink_});  // gives the sink the log's own format
    if (!stamped_) sink_->set_pattern(std::move(pattern));
  }
  ~LoggedLines() { quillory_base::log::set_sinks({}); }
  LoggedLines(const LoggedLines&) = delete;
  LoggedLines& operator=(const LoggedLines&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto line : sink_->last_formatted()) {
      if (stamped_) line = line.substr(line.find(' ') + 1);  // the time stamp
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  bool stamped_;  // the log's own format, with its time stamp
};

}  // namespace quillory::util::test
