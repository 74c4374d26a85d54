#include "app/play/play_env.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/events/events.h"
#include "app/play/adapt_memory.h"

namespace quillory::play::hold {

boost::asio::awaitable<void> PlayEnv::file_resend(DataSender, wire::data::FileResend) { co_return; }

void PlayEnv::remember_rate(std::string_view peer, std::uint32_t kbps) { adapt_memory::remember(peer, kbps); }

std::optional<std::string> safe_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> PlayEnv::save_file(const ReceivedTransfer& t) {
  if (save_dir_.empty()) return std::nullopt;
  const auto base = safe_file_name(t.name);
  if (!base) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(save_dir_, ec);
  const auto bytes = t.bytes();
  // Never replaces a file: "name", then "name (1)", "name (2)", …
  for (int n = 0; n < 1000; ++n) {
    const auto path = save_dir_ / (n == 0 ? *base : *base + " (" + std::to_string(n) + ")");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
    ::close(fd);
    if (at != bytes.size()) {
      std::filesystem::remove(path, ec);
      return std::nullopt;
    }
    return path.string();
  }
  return std::nullopt;
}

void AppPlayEnv::emit(std::string_view name, std::string payload_json) {
  (void)events::emit_json(*app_, name, std::move(payload_json));
}

}  // namespace quillory::play::hold
