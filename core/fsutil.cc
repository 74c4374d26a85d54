#include "core/fsutil.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory_core::fsutil {
namespace {

// Group and other permission bits; clearing them makes a file owner-only.
constexpr mode_t kGroupOtherBits = 0077;
// What restrict_to_owner keeps: the owner's bits and setuid/setgid/sticky.
constexpr mode_t kOwnerAndSpecialBits = 07700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

using quillory_base::sys::last_error;
using quillory_base::sys::os_error;

std::unexpected<std::error_code> fail(std::error_code ec) { return std::unexpected(ec); }

std::expected<void, std::error_code> write_sync_close(int fd, Bytes bytes) {
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(last_error());
  // A failed close after a good fsync still means the data may be lost on NFS and the like.
  if (::close(fd) != 0 && written && errno != EINTR) written = fail(last_error());
  return written;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The rename half of create_private_new's fallback for file systems without
// hard links: never replaces a name that appeared after the existence test.
std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(last_error());
  // The file system cannot do it in one step: the existence test stands alone.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(last_error());
}

}  // namespace

std::expected<void, std::error_code> write_all(int fd, Bytes bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  auto* out = reinterpret_cast<char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = ::getrandom(out + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      throw std::system_error(last_error(), "getrandom");  // the kernel has no entropy source: a bug
    }
  }
  return value;
}

std::string temp_name(const fs::path& target, std::uint64_t random) {
  std::string base =
      target.has_filename() ? quillory_base::text::from_utf8_lossy(target.filename().native()) : std::string("file");
  return fmt::format(".{}.{}.{:016x}.tmp", base, ::getpid(), random);
}

std::expected<fs::path, std::error_code> write_temp(const fs::path& target, Bytes bytes) {
  fs::path parent = target.parent_path();
  if (target.has_relative_path() && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec);
  }
  fs::path temp = parent / temp_name(target, random_u64());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(last_error());
  if (auto r = write_sync_close(fd, bytes); !r) {
    remove_quietly(temp);
    return fail(r.error());
  }
  return temp;
}

std::expected<void, std::error_code> write_private_atomic(const fs::path& target, Bytes bytes) {
  auto temp = write_temp(target, bytes);
  if (!temp) return fail(temp.error());
  if (::rename(temp->c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    remove_quietly(*temp);
    return fail(ec);
  }
  sync_dir(target);
  return {};
}

std::expected<void, std::error_code> write_private_atomic(const fs::path& target, std::string_view bytes) {
  return write_private_atomic(target, as_bytes(bytes));
}

std::expected<void, std::error_code> write_private_atomic_via(const fs::path& target, const fs::path& temp,
                                                              std::string_view bytes) {
  remove_quietly(temp);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return fail(last_error());
  if (auto r = write_sync_close(fd, as_bytes(bytes)); !r) {
    remove_quietly(temp);
    return fail(r.error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    auto ec = last_error();
    remove_quietly(temp);
    return fail(ec);
  }
  sync_dir(target);
  return {};
}

std::expected<void, std::error_code> create_private_new(const fs::path& target, Bytes bytes) {
  auto temp = write_temp(target, bytes);
  if (!temp) return fail(temp.error());
  std::expected<void, std::error_code> result;
  if (::link(temp->c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) {
      result = fail(last_error());
    } else {
      struct stat st {};
      result = ::stat(target.c_str(), &st) == 0 ? fail(os_error(EEXIST)) : rename_no_replace(*temp, target);
    }
  }
  // After a link this is only the second name of the new file; after a rename it is gone.
  remove_quietly(*temp);
  if (result) sync_dir(target);
  return result;
}

std::expected<void, std::error_code> create_private_new(const fs::path& target, std::string_view bytes) {
  return create_private_new(target, as_bytes(bytes));
}

void restrict_to_owner(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & kGroupOtherBits) == 0) return;
  ::chmod(path.c_str(), st.st_mode & kOwnerAndSpecialBits);
}

std::expected<void, std::error_code> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ec);
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
  if (errno != EEXIST) return fail(last_error());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode)) return fail(std::make_error_code(std::errc::not_a_directory));
  restrict_to_owner(dir);
  return {};
}

void restrict_tree_to_owner(const fs::path& dir) {
  restrict_to_owner(dir);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) restrict_to_owner(it->path());
  }
}

std::expected<fs::path, std::error_code> move_aside(const fs::path& target) {
  fs::path aside = target;
  aside += kAsideSuffix;
  if (::rename(target.c_str(), aside.c_str()) != 0) return std::unexpected(quillory_base::sys::last_error());
  restrict_to_owner(aside);
  return aside;
}

void sync_dir(const fs::path& target) {
  if (!target.has_relative_path()) return;  // "" or "/": nothing holds it
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quillory_core::fsutil
