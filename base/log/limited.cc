#include "base/log/limited.h"

namespace quillory_base::log {

LimitedLine::LimitedLine(Logger logger, Clock::duration every) : logger_(std::move(logger)), every_(every) {}

LimitedLine::~LimitedLine() {
  if (left_out_ == 0) return;
  logger_->info("{}", with_suppressed(last_left_out_, left_out_ - 1));
}

void LimitedLine::write(Clock::time_point now, std::string line) {
  std::uint64_t before = 0;
  {
    std::lock_guard lock(mu_);
    if (written_ && now - *written_ < every_) {
      ++left_out_;
      last_left_out_ = std::move(line);
      return;
    }
    written_ = now;
    before = std::exchange(left_out_, 0);
    last_left_out_.clear();
  }
  logger_->info("{}", with_suppressed(line, before));
}

std::string with_suppressed(std::string_view line, std::uint64_t n) {
  if (n == 0) return std::string(line);
  if (line.ends_with(')') && line.find(" (") != std::string_view::npos) {
    line.remove_suffix(1);
    return fmt::format("{}, suppressed: {})", line, n);
  }
  return fmt::format("{} (suppressed: {})", line, n);
}

}  // namespace quillory_base::log
