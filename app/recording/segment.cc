#include "app/recording/segment.h"

#include <fcntl.h>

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

}  // namespace quillory::recording::recorder
