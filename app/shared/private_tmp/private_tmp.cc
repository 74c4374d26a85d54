#include "app/shared/private_tmp/private_tmp.h"

#include "core/fsutil.h"

#include <cerrno>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory::private_tmp {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
// The directory this app uses inside the runtime or temporary directory.
constexpr std::string_view kStem = "quillory";

using quillory_base::sys::last_error;
std::unexpected<Error> os_fail(std::error_code ec) { return std::unexpected(Error{ec, {}}); }
std::unexpected<Error> os_fail() { return os_fail(last_error()); }

using quillory_core::fsutil::random_u64;

std::string hex16(std::uint64_t v) { return fmt::format("{:016x}", v); }

bool is_existing_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path system_temp_dir() {
  const auto tmpdir = quillory_base::sys::env("TMPDIR");
  return tmpdir && !tmpdir->empty() ? fs::path(*tmpdir) : fs::path("/tmp");
}

fs::path preferred_location() {
  const auto runtime = quillory_base::sys::env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty()) {
    fs::path p(*runtime);
    if (p.is_absolute() && is_existing_dir(p)) return p / kStem;
  }
  return system_temp_dir() / fmt::format("{}-{}", kStem, ::geteuid());
}

// The repair while choosing: our own directory with loose bits is tightened.
// Returns false when the location is not ours to fix (a file, a link, someone else's).
std::expected<bool, Error> tighten_if_ours(const fs::path& location) {
  struct stat st {};
  if (::lstat(location.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // In a sticky temporary directory only we can swap an entry we own, so the
  // name still means the directory just examined.
  if (::chmod(location.c_str(), kPrivateDirMode) != 0) return os_fail();
  return true;
}

Result<fs::path> make_fallback(const fs::path& preferred) {
  std::string stem = preferred.has_filename() ? preferred.filename().string() : std::string(kStem);
  fs::path root = system_temp_dir();
  for (;;) {
    fs::path candidate = root / fmt::format("{}-{}", stem, hex16(random_u64()));
    if (::mkdir(candidate.c_str(), kPrivateDirMode) != 0) {
      if (errno == EEXIST) continue;
      return os_fail();
    }
    if (is_private(candidate)) return candidate;
    return std::unexpected(Error{std::make_error_code(std::errc::permission_denied),
                                 fmt::format("new temp dir {} is not private", candidate.string())});
  }
}

// Removes regular files whose modification time lies more than kSweepAge
// before `now`. Everything it cannot read or remove is left alone.
void sweep(const fs::path& dir, std::chrono::system_clock::time_point now) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int fd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (now - mtime > kSweepAge) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

bool is_plain_component(std::string_view s) {
  return s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

std::unexpected<Error> invalid_name() { return os_fail(std::make_error_code(std::errc::invalid_argument)); }

int open_new(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
}

// Writes everything and closes `fd`; on failure the file at `p` is removed.
Result<fs::path> fill_and_close(int fd, const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto ec = last_error();
      ::close(fd);
      ::unlink(p.c_str());
      return os_fail(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return p;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool is_private(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == kPrivateDirMode;
}

PrivateTmp::PrivateTmp(const quillory_base::rt::Clock& clock) : clock_(clock) {}

Result<fs::path> PrivateTmp::dir() {
  std::lock_guard lock(mu_);
  if (cache_ && is_private(*cache_)) return *cache_;
  bool first = !cache_.has_value();
  auto chosen = choose_locked();
  if (!chosen) return chosen;
  if (first) sweep(*chosen, clock_.wall_now());
  cache_ = *chosen;
  return chosen;
}

Result<fs::path> PrivateTmp::choose_locked() {
  fs::path preferred = preferred_location();
  if (::mkdir(preferred.c_str(), kPrivateDirMode) != 0 && errno != EEXIST) return os_fail();
  if (is_private(preferred)) return preferred;
  auto ours = tighten_if_ours(preferred);
  if (!ours) return std::unexpected(ours.error());
  if (*ours && is_private(preferred)) return preferred;
  quillory_base::log::get("quillory::private_tmp")
      ->warn("private_tmp: temp dir is not private, using a new one dir={}", preferred.string());
  return make_fallback(preferred);
}

Result<fs::path> PrivateTmp::make_fresh(std::string_view prefix, std::string_view suffix,
                                        std::span<const std::uint8_t> bytes, bool write) {
  if (!is_plain_component(prefix) || !is_plain_component(suffix)) return invalid_name();
  auto d = dir();
  if (!d) return d;
  for (;;) {
    fs::path p = *d / fmt::format("{}-{}.{}", prefix, hex16(random_u64()), suffix);
    int fd = open_new(p);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return os_fail();
    }
    if (!write) {
      ::close(fd);
      return p;
    }
    return fill_and_close(fd, p, bytes);
  }
}

Result<fs::path> PrivateTmp::reserve(std::string_view prefix, std::string_view suffix) {
  return make_fresh(prefix, suffix, {}, false);
}

Result<fs::path> PrivateTmp::write_new(std::string_view prefix, std::string_view suffix,
                                       std::span<const std::uint8_t> bytes) {
  return make_fresh(prefix, suffix, bytes, true);
}

Result<fs::path> PrivateTmp::write_named(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (name.empty() || name == "." || name == ".." || !is_plain_component(name)) return invalid_name();
  auto d = dir();
  if (!d) return d;
  fs::path p = *d / fs::path(name);
  ::unlink(p.c_str());
  int fd = open_new(p);
  if (fd < 0) return os_fail();
  return fill_and_close(fd, p, bytes);
}

Result<fs::path> PrivateTmp::write_new(std::string_view prefix, std::string_view suffix,
                                       std::string_view bytes) {
  return write_new(prefix, suffix, as_bytes(bytes));
}

Result<fs::path> PrivateTmp::write_named(std::string_view name, std::string_view bytes) {
  return write_named(name, as_bytes(bytes));
}

}  // namespace quillory::private_tmp
