#include "app/shared/recording/segment.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/sys/sys.h"

namespace quillory::recording::recorder {
namespace {

// Numbered names tried after the plain one, "(2)" to this.
constexpr int kLastNumberedName = 999;

}  // namespace

std::string segment_file_name(const std::string& base_name, std::uint32_t number, const std::string& extension) {
  if (number <= 1) return fmt::format("{}.{}", base_name, extension);
  return fmt::format("{} part {}.{}", base_name, number, extension);
}

std::expected<ReservedFile, std::string> reserve_file(const std::filesystem::path& folder, const std::string& name) {
  const std::filesystem::path first = folder / name;
  const std::string stem = first.stem().string();
  const std::string extension = first.extension().string();
  for (int i = 1; i <= kLastNumberedName; ++i) {
    const std::filesystem::path path = i == 1 ? first : folder / fmt::format("{} ({}){}", stem, i, extension);
    quillory_base::proc::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return ReservedFile{path, std::move(fd)};
    const int err = errno;
    if (err != EEXIST) return std::unexpected(quillory_base::sys::errno_text(err));
  }
  return std::unexpected("no free file name");
}

FdWriter::FdWriter(quillory_base::proc::Fd fd, std::optional<std::chrono::milliseconds> stall_limit)
    : fd_(std::move(fd)), stall_limit_(stall_limit) {
  buffer_.reserve(kCapacity);
  if (stall_limit_ && fd_) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

std::expected<void, std::string> FdWriter::write(std::span<const std::uint8_t> bytes) {
  if (broken_) return std::unexpected(*broken_);
  if (buffer_.size() + bytes.size() > kCapacity) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= kCapacity) return write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::string> FdWriter::flush() {
  if (broken_) return std::unexpected(*broken_);
  auto written = write_all(buffer_);
  buffer_.clear();
  return written;
}

std::expected<void, std::string> FdWriter::close() {
  auto flushed = flush();
  const int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0 && flushed) flushed = std::unexpected(quillory_base::sys::errno_text(errno));
  return flushed;
}

std::expected<void, std::string> FdWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stall_limit_) {
      pollfd p{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(stall_limit_->count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) continue;
      broken_ = ready == 0 ? std::string(kStalled) : quillory_base::sys::errno_text(errno);
      return std::unexpected(*broken_);
    }
    if (n <= 0) {
      broken_ = n < 0 ? quillory_base::sys::errno_text(errno) : std::string("nothing was written");
      return std::unexpected(*broken_);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quillory::recording::recorder
