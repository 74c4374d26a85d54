#include "core/audio/marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory_core::audio::marker {
namespace {

// Markers hold a sink name; anything longer is not one of ours.
constexpr std::size_t kMaxMarkerBytes = 4096;

bool own_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::getuid(); }

}  // namespace

bool is_own_marker(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && own_regular(st);
}

std::optional<std::string> take(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !own_regular(st)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  char buf[1024];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxMarkerBytes) break;
  }
  ::close(fd);
  if (failed) return std::nullopt;
  marker::remove(path);
  if (bytes.size() > kMaxMarkerBytes || !quillory_base::text::is_valid_utf8(bytes)) return std::nullopt;
  const auto text = quillory_base::text::trim(bytes);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

void remove(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::filesystem::path dir_from_env(const char* name) {
  const auto v = quillory_base::sys::env(name);
  if (v && !v->empty()) return *v;
  return "/tmp";
}

}  // namespace quillory_core::audio::marker
