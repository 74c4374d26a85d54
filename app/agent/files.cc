#include "app/agent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::agent::files {

namespace text = quillory_base::text;
namespace fs = std::filesystem;

namespace {

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool ends_with_separator(const fs::path& p) {
  const std::string s = p.string();
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

}  // namespace

std::string display(const fs::path& path) { return text::from_utf8_lossy(path.string()); }

std::expected<std::string, std::string> transfer_path(std::string_view token) {
  const bool form = token.size() == kTransferPrefix.size() + kTransferTail && token.starts_with(kTransferPrefix) &&
                    std::ranges::all_of(token.substr(kTransferPrefix.size()), token_char);
  if (!form) return std::unexpected(std::string(kBadTokenText));
  return std::string(kFilesPath) + std::string(token);
}

std::string request_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

std::expected<fs::path, std::string> resolve(std::string_view given, const std::optional<std::string>& home) {
  const std::string_view t = text::trim(given);
  if (t.empty()) return std::unexpected(std::string(kEmptyPathText));
  if (t == "~" || t.starts_with("~/") || t.starts_with("~\\")) {
    if (!home) return std::unexpected(std::string(kNoHomeText));
    return t == "~" ? fs::path(*home) : fs::path(*home) / t.substr(2);
  }
  if (t.starts_with('~'))
    return std::unexpected(
        fmt::format("{}: only ~ (the home directory of this user) is supported. Give an absolute path.", t));
  const fs::path p{std::string(t)};
  if (p.is_absolute()) return p;
  if (!home) return std::unexpected(std::string(kNoHomeText));
  return fs::path(*home) / p;
}

std::expected<void, std::string> prepare(const fs::path& path, bool overwrite, bool create_dirs) {
  std::error_code ec;
  if (ends_with_separator(path) || fs::is_directory(path, ec))
    return std::unexpected(fmt::format("{} is a folder. Give the full path of the file, with its name.", display(path)));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !overwrite)
    return std::unexpected(fmt::format("{} exists. Set `overwrite` to true to replace it.", display(path)));
  const fs::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(fmt::format("{} has no folder.", display(path)));
  if (fs::is_directory(parent, ec)) return {};
  if (!create_dirs)
    return std::unexpected(
        fmt::format("The folder {} does not exist. Set `create_dirs` to true to make it.", display(parent)));
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("Cannot make the folder {}: {}", display(parent), ec.message()));
  return {};
}

std::string server_error(std::uint16_t status, const json::Value& answer) {
  if (answer.is_object() && answer.contains("detail") && answer["detail"].is_string())
    return answer["detail"].get<std::string>();
  return fmt::format("The account server answered {} to the transfer.", status);
}

std::expected<Part, std::string> Part::create(fs::path target) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::string name = target.has_filename() ? text::from_utf8_lossy(target.filename().string()) : "";
  fs::path temp = target.parent_path() / fmt::format(".{}.{:x}{:x}{}", name, static_cast<unsigned>(::getpid()),
                                                     static_cast<unsigned long long>(ns), kPartSuffix);
  quillory_base::proc::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd)
    return std::unexpected(
        fmt::format("Cannot write in {}: {}", display(temp.parent_path()), quillory_base::sys::errno_text(errno)));
  return Part(std::move(target), std::move(temp), std::move(fd));
}

Part::~Part() {
  if (moved_) return;
  file_.reset();
  std::error_code ec;
  fs::remove(temp_, ec);
}

std::string Part::cannot_write(int err) const {
  return fmt::format("Cannot write {}: {}", display(target_), quillory_base::sys::errno_text(err));
}

std::expected<void, std::string> Part::write(std::string_view bytes) {
  if (!file_) return std::unexpected(std::string(kClosedText));
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(cannot_write(n == 0 ? EIO : errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<bool, std::string> Part::finish(bool overwrite) {
  if (!file_) return std::unexpected(std::string(kClosedText));
  if (::fsync(file_.get()) != 0) return std::unexpected(cannot_write(errno));
  if (::close(file_.release()) != 0) return std::unexpected(cannot_write(errno));
  struct stat old {};
  const bool replaced = ::stat(target_.c_str(), &old) == 0;
  if (replaced && !overwrite)
    return std::unexpected(fmt::format("{} exists. Set `overwrite` to true to replace it.", display(target_)));
  if (replaced) (void)::chmod(temp_.c_str(), old.st_mode & 07777);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return std::unexpected(cannot_write(errno));
  moved_ = true;
  return replaced;
}

}  // namespace quillory::agent::files
