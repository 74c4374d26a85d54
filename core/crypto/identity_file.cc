// Identity::load_or_create: the device key file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/log/log.h"
#include "core/crypto/identity.h"
#include "core/fsutil.h"

namespace quillory_core::crypto {

namespace {

constexpr std::size_t kKeyLen = 32;
// Reads at most this many bytes: enough to tell 32 from any other length.
constexpr std::size_t kReadCap = 4096;

quillory_base::log::Logger logger() { return quillory_base::log::get("quillory_core::crypto"); }

// The whole file, or the OS error (no_such_file_or_directory when missing).
// The buffer holds key material, so it is zeroed by the caller's SecretBytes
// copy path and here on every exit.
struct Read {
  std::vector<std::uint8_t> bytes;
  ~Read() { secure_zero(bytes); }
};

std::expected<void, std::error_code> read_file(const std::filesystem::path& path, Read& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  out.bytes.resize(kReadCap + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.bytes.resize(got);
  return {};
}

Identity from_file_bytes(const Read& r) {
  return Identity::from_secret_bytes(std::span<const std::uint8_t, kKeyLen>(r.bytes.data(), kKeyLen));
}

Identity create(const std::filesystem::path& path) {
  Identity fresh = Identity::generate();
  auto stored = fsutil::create_private_new(path, fresh.secret.span());
  if (stored) return fresh;
  if (stored.error() == std::errc::file_exists) {
    // Another writer won the race: its key is the one every caller must use.
    Read again;
    if (read_file(path, again) && again.bytes.size() == kKeyLen) return from_file_bytes(again);
    return fresh;
  }
  logger()->warn("cannot save the identity key; the device ID can change at the next start (path: {}, error: {})",
                 path.string(), stored.error().message());
  return fresh;
}

}  // namespace

Identity Identity::load_or_create(const std::filesystem::path& path) {
  Read r;
  if (auto read = read_file(path, r); !read) {
    if (read.error() == std::errc::no_such_file_or_directory) return create(path);
    logger()->warn("cannot read the identity key file; using a temporary identity (path: {}, error: {})",
                   path.string(), read.error().message());
    return generate();
  }
  if (r.bytes.size() == kKeyLen) {
    fsutil::restrict_to_owner(path);
    return from_file_bytes(r);
  }
  auto moved = fsutil::move_aside(path);
  if (!moved) {
    logger()->warn("identity key file is damaged and cannot be moved; using a temporary identity (path: {}, error: {})",
                   path.string(), moved.error().message());
    return generate();
  }
  logger()->warn(
      "identity key file is damaged; kept a backup and made a new identity (the device ID can change) "
      "(path: {}, backup: {}, len: {})",
      path.string(), moved->string(), r.bytes.size() > kReadCap ? std::string("more than 4096")
                                                                  : std::to_string(r.bytes.size()));
  return create(path);
}

}  // namespace quillory_core::crypto
