#include "testing/mountns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/sys/sys.h"

namespace quillory_testing {

namespace fs = std::filesystem;

namespace {

constexpr const char kScratch[] = "/tmp/.mountns";

// Directories under a tmpfs of ours: changing them changes nothing real.
std::set<fs::path>& ours() {
  static std::set<fs::path> paths;
  return paths;
}
// Bind-mounted copies: writing the path writes the copy.
std::set<fs::path>& placed() {
  static std::set<fs::path> paths;
  return paths;
}
int& serial() {
  static int n = 0;
  return n;
}

std::string failed(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), quillory_base::sys::errno_text(errno));
}

bool is_ours(const fs::path& p) {
  for (fs::path up = p; !up.empty(); up = up.parent_path()) {
    if (ours().contains(up)) return true;
    if (up == up.root_path()) break;
  }
  return false;
}

std::expected<void, std::string> tmpfs_at(const fs::path& dir, mode_t mode, std::optional<std::uint64_t> size = {}) {
  std::string opts = fmt::format("mode={:o}", mode);
  if (size) opts += fmt::format(",size={}", *size);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
    return std::unexpected(failed("mount tmpfs over", dir));
  ours().insert(dir);
  return {};
}

// Puts a tmpfs over the real directory `dir` that links to its real entries.
std::expected<void, std::string> shadow(const fs::path& dir) {
  const fs::path real = fs::path(kScratch) / fmt::format("real{}", ++serial());
  std::error_code ec;
  fs::create_directories(real, ec);
  if (ec) return std::unexpected(fmt::format("make {}: {}", real.string(), ec.message()));
  if (::mount(dir.c_str(), real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return std::unexpected(failed("bind", dir));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(failed("stat", dir));
  if (auto r = tmpfs_at(dir, st.st_mode & 07777); !r) return r;
  for (const auto& entry : fs::directory_iterator(real, ec)) {
    fs::create_symlink(entry.path(), dir / entry.path().filename(), ec);
    if (ec) return std::unexpected(fmt::format("link {}: {}", entry.path().string(), ec.message()));
  }
  return {};
}

// Makes `dir` exist, writing only inside tmpfs mounts of ours.
std::expected<void, std::string> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (parent == dir) return std::unexpected("no root directory");
  if (auto r = ensure_dir(parent); !r) return r;
  if (!is_ours(parent))
    if (auto r = shadow(parent); !r) return r;
  if (fs::is_symlink(dir, ec)) fs::remove(dir, ec);  // a link of a shadow that does not lead to a directory
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(failed("mkdir", dir));
  return {};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view contents, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(failed("open", path));
  const bool ok = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()) &&
                  ::fchmod(fd, mode) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) {
    errno = err;
    return std::unexpected(failed("write", path));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> enter_private_mountns() {
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(failed("unshare", "mount namespace"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::unexpected(failed("private", "/"));
  ours().clear();
  placed().clear();
  if (auto r = tmpfs_at("/tmp", 01777); !r) return r;
  if (::mkdir(kScratch, 0700) != 0) return std::unexpected(failed("mkdir", kScratch));
  return {};
}

std::expected<void, std::string> mount_tmpfs(const fs::path& dir, mode_t mode, std::optional<std::uint64_t> size) {
  if (auto r = ensure_dir(dir); !r) return r;
  return tmpfs_at(dir, mode, size);
}

std::expected<void, std::string> place_file(const fs::path& path, std::string_view contents, mode_t mode) {
  const fs::path parent = path.parent_path();
  if (auto r = ensure_dir(parent); !r) return r;
  std::error_code ec;
  if (is_ours(parent)) {
    if (fs::is_symlink(path, ec)) fs::remove(path, ec);  // a shadow's link to the real file
    return write_file(path, contents, mode);
  }
  if (placed().contains(path)) return write_file(path, contents, mode);
  const fs::path copy = fs::path(kScratch) / fmt::format("file{}", ++serial());
  if (auto r = write_file(copy, contents, mode); !r) return r;
  if (!fs::is_regular_file(path, ec)) {
    if (auto r = shadow(parent); !r) return r;
    fs::remove(path, ec);
    return write_file(path, contents, mode);
  }
  if (::mount(copy.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::unexpected(failed("bind over", path));
  placed().insert(path);
  return {};
}

}  // namespace quillory_testing
