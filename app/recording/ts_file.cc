#include "app/recording/ts_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/sys/sys.h"

namespace quillory::recording::recorder {
namespace {

namespace sys = quillory_base::sys;

class TsFile final : public SegmentFile {
 public:
  explicit TsFile(ReservedFile file) : path_(std::move(file.path)), fd_(std::move(file.fd)) {
    buffer_.reserve(TsFiles::kWriteBuffer);
  }

  const std::filesystem::path& path() const override { return path_; }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    if (broken_) return std::unexpected(*broken_);
    if (buffer_.size() + bytes.size() > TsFiles::kWriteBuffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= TsFiles::kWriteBuffer) return write_all(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }

  std::string error_text() const override { return ""; }

  std::optional<std::string> finish() override {
    auto flushed = flush();
    const int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0 && flushed) flushed = std::unexpected(sys::errno_text(errno));
    if (!flushed) return flushed.error();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec) return ec.message();
    if (size == 0) return "the file was not written";
    return std::nullopt;
  }

 private:
  std::expected<void, std::string> flush() {
    if (broken_) return std::unexpected(*broken_);
    auto written = write_all(buffer_);
    buffer_.clear();
    return written;
  }

  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = n < 0 ? sys::errno_text(errno) : std::string("nothing was written");
        return std::unexpected(*broken_);
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::filesystem::path path_;
  quillory_base::proc::Fd fd_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::string> broken_;  // the first write error; later writes fail with it
};

}  // namespace

std::expected<std::unique_ptr<SegmentFile>, std::string> TsFiles::open(const SegmentRequest& request) {
  auto file = reserve_file(request.folder, segment_file_name(request.base_name, request.number, "ts"));
  if (!file) return std::unexpected(fmt::format("no file for the recording: {}", file.error()));
  return std::make_unique<TsFile>(std::move(*file));
}

}  // namespace quillory::recording::recorder
