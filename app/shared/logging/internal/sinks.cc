#include "app/shared/logging/internal/sinks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "core/fsutil.h"

namespace quillory::logging::internal {
namespace {

// Log lines name peers, addresses and what they did: for the user's eyes only.
constexpr mode_t kFileMode = 0600;

std::tm utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string_view level_text(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "ERROR";
    default: return "     ";
  }
}

std::string_view level_colour(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// quillory.YYYY-MM-DD.log exactly.
bool is_log_file(const std::string& name, const std::string& prefix, const std::string& suffix) {
  const size_t date_len = 10;
  if (name.size() != prefix.size() + 1 + date_len + 1 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || name[prefix.size()] != '.') return false;
  std::string_view date(name.data() + prefix.size() + 1, date_len);
  for (size_t i = 0; i < date_len; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : !std::isdigit(static_cast<unsigned char>(date[i]))) return false;
  }
  return name[prefix.size() + 1 + date_len] == '.' && name.ends_with(suffix);
}

}  // namespace

std::string format_line(const spdlog::details::log_msg& msg, bool colour) {
  auto tm = utc(msg.time);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count() % 1000000;
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  auto level = level_text(msg.level);
  if (colour) {
    line += level_colour(msg.level);
    line += level;
    line += "\x1b[0m \x1b[2m";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ":\x1b[0m ";
  } else {
    line += level;
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
  }
  line.append(msg.payload.data(), msg.payload.size());
  return line;
}

std::string file_name_for(std::chrono::system_clock::time_point t, const std::string& prefix,
                          const std::string& suffix) {
  auto tm = utc(t);
  return fmt::format("{}.{:04}-{:02}-{:02}.{}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, suffix);
}

void StdoutSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line = format_line(msg, colour_);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

DailyFileSink::DailyFileSink(std::filesystem::path dir, std::string prefix, std::string suffix, size_t max_files,
                             const quillory_base::rt::Clock& clock)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), max_files_(max_files),
      clock_(clock) {
  open_for(clock_.wall_now());
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) close(fd_);
}

bool DailyFileSink::open_for(std::chrono::system_clock::time_point now) {
  std::string name = file_name_for(now, prefix_, suffix_);
  if (name == current_name_ && fd_ >= 0) return true;
  int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;  // keep writing to yesterday's file rather than losing lines
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  current_name_ = std::move(name);
  prune();
  return true;
}

void DailyFileSink::prune() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    std::string name = entry.path().filename().string();
    if (!is_log_file(name, prefix_, suffix_)) continue;
    quillory_core::fsutil::restrict_to_owner(dir_ / name);  // also the files of earlier, looser runs
    names.push_back(std::move(name));
  }
  if (names.size() <= max_files_) return;
  std::sort(names.begin(), names.end());  // the date sorts as text
  for (size_t i = 0; i + max_files_ < names.size(); ++i) std::filesystem::remove(dir_ / names[i], ec);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  open_for(clock_.wall_now());
  if (fd_ < 0) return;
  std::string line = format_line(msg, false);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quillory::logging::internal
