#include "render/probe_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "base/sys/sys.h"

namespace quillory_render::probe_fixture {
namespace data {
extern const unsigned char k_h264[];
extern const std::size_t k_h264_size;
extern const unsigned char k_h265[];
extern const std::size_t k_h265_size;
extern const unsigned char k_av1[];
extern const std::size_t k_av1_size;
}  // namespace data

namespace {

// Names that exist already are skipped; this many in a row means the
// directory is not ours to use.
constexpr int kMaxNameAttempts = 1000;

std::atomic<std::uint64_t> next_fixture{0};

std::span<const std::uint8_t> bytes_of(const unsigned char* p, std::size_t n) { return {p, n}; }

std::filesystem::path temp_dir() {
  const auto dir = quillory_base::sys::env("TMPDIR");
  return dir && !dir->empty() ? std::filesystem::path(*dir) : std::filesystem::path("/tmp");
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::span<const Sample> samples_for(AVCodecID codec) {
  static const std::array<Sample, 1> h264 = {Sample{"", bytes_of(data::k_h264, data::k_h264_size), "h264"}};
  static const std::array<Sample, 1> h265 = {Sample{"", bytes_of(data::k_h265, data::k_h265_size), "h265"}};
  static const std::array<Sample, 1> av1 = {Sample{"", bytes_of(data::k_av1, data::k_av1_size), "av1.ivf"}};
  switch (codec) {
    case AV_CODEC_ID_H264: return h264;
    case AV_CODEC_ID_HEVC: return h265;
    case AV_CODEC_ID_AV1: return av1;
    default: return {};
  }
}

std::expected<FixtureFile, std::string> FixtureFile::create(std::span<const std::uint8_t> bytes,
                                                            std::string_view extension) {
  return create_in(temp_dir(), bytes, extension);
}

std::expected<FixtureFile, std::string> FixtureFile::create_in(const std::filesystem::path& dir,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view extension) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const auto name = fmt::format("quillory-probe-{}-{}.{}", ::getpid(), next_fixture++, extension);
    auto path = dir / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), quillory_base::sys::errno_text(errno)));
    const bool ok = write_all(fd, bytes);
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      return std::unexpected(fmt::format("{}: {}", path.string(), quillory_base::sys::errno_text(saved)));
    }
    return FixtureFile(std::move(path));
  }
  return std::unexpected(fmt::format("{}: no free fixture name", dir.string()));
}

FixtureFile& FixtureFile::operator=(FixtureFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

FixtureFile::~FixtureFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace quillory_render::probe_fixture
