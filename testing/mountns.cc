#include "testing/mountns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/sys/sys.h"

namespace quillory_testing {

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
// Every mount made in the namespace, in order.
std::vector<fs::path>& mounted() {
  static std::vector<fs::path> paths;
  return paths;
}
// The namespace entered last (its inode), 0 before the first.
ino_t& entered() {
  static ino_t ino = 0;
  return ino;
}

ino_t current_namespace() {
  struct stat st{};
  return ::stat("/proc/thread-self/ns/mnt", &st) == 0 ? st.st_ino : 0;
}

std::string failed(std::string_view what, const fs::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), quillory_base::sys::errno_text(errno));
}

// A namespace entered from one of ours is its copy, with the mounts an
// earlier test made there; the shadows' links lead into the scratch of the
// /tmp that the new tmpfs will hide, so a shadowed directory would read as
// empty. Called in the copy, this takes them away, the last one first, and
// the copy shows the machine's own files again (the earlier namespace keeps
// them for whatever still runs there).
std::expected<void, std::string> drop_copied_mounts() {
  for (auto it = mounted().rbegin(); it != mounted().rend(); ++it)
    if (::umount2(it->c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
      return std::unexpected(failed("unmount", *it));
  mounted().clear();
  return {};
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
  mounted().push_back(dir);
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
  mounted().push_back(real);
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

// The folders of `keep` under `base`, relative to it, each once and none
// inside another. A folder counts as written and as resolved: one under a
// shadow's links is under `base` as written only.
std::vector<fs::path> under(const fs::path& base, const std::vector<fs::path>& keep) {
  const auto normal = [](const fs::path& p) {
    fs::path n = p.lexically_normal();
    return n.has_filename() ? n : n.parent_path();  // no trailing separator
  };
  std::vector<fs::path> rel;
  for (const auto& k : keep) {
    std::vector<fs::path> forms = {normal(k)};
    std::error_code ec;
    if (fs::path real = fs::weakly_canonical(k, ec); !ec) forms.push_back(normal(real));
    for (const auto& form : forms) {
      const fs::path r = form.lexically_relative(normal(base));
      if (r.empty() || r == "." || *r.begin() == "..") continue;
      rel.push_back(r);
    }
  }
  std::sort(rel.begin(), rel.end());
  std::vector<fs::path> out;
  for (const auto& r : rel) {
    const fs::path up = out.empty() ? fs::path() : r.lexically_relative(out.back());
    const bool inside = !up.empty() && *up.begin() != "..";
    if (!inside) out.push_back(r);
  }
  return out;
}

// Makes <base>/<rel> show the folder of the real `base` (open as `real`) at
// that place: the folders above it made as the real ones are, then a bind mount.
std::expected<void, std::string> keep_visible(const fs::path& base, int real, const std::vector<fs::path>& rels) {
  for (const auto& rel : rels) {
    fs::path built = base;
    fs::path real_rel;
    for (const auto& part : rel) {
      built /= part;
      real_rel /= part;
      if (real_rel == rel) break;
      struct stat st{};
      if (::fstatat(real, real_rel.c_str(), &st, 0) != 0) return std::unexpected(failed("stat", base / real_rel));
      if (::mkdir(built.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return std::unexpected(failed("mkdir", built));
      if (::chown(built.c_str(), st.st_uid, st.st_gid) != 0 || ::chmod(built.c_str(), st.st_mode & 07777) != 0)
        return std::unexpected(failed("chown", built));
    }
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(failed("mkdir", built));
    const std::string source = fmt::format("/proc/self/fd/{}/{}", real, rel.string());
    if (::mount(source.c_str(), built.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return std::unexpected(failed("bind", built));
    mounted().push_back(built);
  }
  return {};
}

// A tmpfs over the existing directory `dir` through which the folders of
// `keep` under it are the real ones.
std::expected<void, std::string> tmpfs_keeping(const fs::path& dir, mode_t mode, std::optional<std::uint64_t> size,
                                               const std::vector<fs::path>& keep) {
  // The real directory, still reachable through this once the tmpfs covers it.
  const int real = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (real < 0) return std::unexpected(failed("open", dir));
  auto made = tmpfs_at(dir, mode, size);
  if (made) made = keep_visible(dir, real, under(dir, keep));
  ::close(real);
  return made;
}

}  // namespace

std::vector<fs::path> program_trees() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) out.push_back(exe.parent_path());
  out.emplace_back(QUILLORY_SOURCE_DIR);
  out.emplace_back(QUILLORY_BINARY_DIR);
  return out;
}

std::expected<void, std::string> enter_private_mountns(const std::vector<fs::path>& keep) {
  const bool from_ours = entered() != 0 && current_namespace() == entered();
  if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(failed("unshare", "mount namespace"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::unexpected(failed("private", "/"));
  entered() = current_namespace();
  if (!from_ours) mounted().clear();
  if (auto r = drop_copied_mounts(); !r) return r;
  ours().clear();
  placed().clear();
  if (auto r = tmpfs_keeping("/tmp", 01777, std::nullopt, keep); !r) return r;
  if (::mkdir(kScratch, 0700) != 0) return std::unexpected(failed("mkdir", kScratch));
  return {};
}

std::expected<void, std::string> mount_tmpfs(const fs::path& dir, mode_t mode, std::optional<std::uint64_t> size,
                                             const std::vector<fs::path>& keep) {
  if (auto r = ensure_dir(dir); !r) return r;
  return tmpfs_keeping(dir, mode, size, keep);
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
  mounted().push_back(path);
  placed().insert(path);
  return {};
}

}  // namespace quillory_testing
