#pragma once

// The app's two sinks: lines on standard output (optionally coloured) and a
// daily file that rolls at UTC midnight and keeps a fixed number of files.
// Both format lines themselves and ignore the pattern the shared registry
// hands to every sink.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/rt/clock.h"

namespace quillory::logging::internal {

// One line without the line feed; `colour` adds ANSI colour to the level.
std::string format_line(const spdlog::details::log_msg& msg, bool colour);

// "quillory.2026-01-31.log" for the UTC day of `t`.
std::string file_name_for(std::chrono::system_clock::time_point t, const std::string& prefix,
                          const std::string& suffix);

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}
};

class StdoutSink final : public LineSink {
 public:
  explicit StdoutSink(bool colour) : colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override { std::fflush(stdout); }

 private:
  bool colour_;
};

// Thread-safety: writes are serialised by the sink's mutex.
class DailyFileSink final : public LineSink {
 public:
  // Opens today's file at once; check ok() before using it.
  DailyFileSink(std::filesystem::path dir, std::string prefix, std::string suffix, size_t max_files,
                const quillory_base::rt::Clock& clock);
  ~DailyFileSink() override;
  bool ok() const { return fd_ >= 0; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  bool open_for(std::chrono::system_clock::time_point now);
  void prune();

  std::filesystem::path dir_;
  std::string prefix_, suffix_;
  size_t max_files_;
  const quillory_base::rt::Clock& clock_;
  std::string current_name_;
  int fd_ = -1;
};

}  // namespace quillory::logging::internal
