#include "app/shared/recording/ts_file.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace quillory::recording::recorder {
namespace {

class TsFile final : public SegmentFile {
 public:
  explicit TsFile(ReservedFile file) : path_(std::move(file.path)), writer_(std::move(file.fd)) {}

  const std::filesystem::path& path() const override { return path_; }

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override { return writer_.write(bytes); }

  std::string error_text() const override { return ""; }

  std::optional<std::string> finish() override {
    if (auto closed = writer_.close(); !closed) return closed.error();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec) return ec.message();
    if (size == 0) return "the file was not written";
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  FdWriter writer_;
};

}  // namespace

std::expected<std::unique_ptr<SegmentFile>, std::string> TsFiles::open(const SegmentRequest& request) {
  auto file = reserve_file(request.folder, segment_file_name(request.base_name, request.number, "ts"));
  if (!file) return std::unexpected(fmt::format("no file for the recording: {}", file.error()));
  return std::make_unique<TsFile>(std::move(*file));
}

}  // namespace quillory::recording::recorder
