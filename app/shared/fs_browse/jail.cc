#include "app/shared/fs_browse/jail.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/shared/state/app_file.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"

namespace quillory::fs_browse {

namespace {

using quillory_base::proc::Fd;

// Credentials and other secrets every peer is kept away from, whatever the
// platform's folders.
constexpr const char* kCredentialPaths[] = {
    ".ssh",          ".gnupg", ".aws", ".azure", ".kube", ".docker/config.json", ".netrc", ".password-store",
    ".config/gcloud", "Library/Keychains", "Library/Logs/dev.quillory.app",
};

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

std::optional<fs::path> home_value() {
  if (auto home = quillory_base::sys::env("HOME"); home && !home->empty()) return fs::path(std::string(*home));
  if (auto profile = quillory_base::sys::env("USERPROFILE"); profile && !profile->empty())
    return fs::path(std::string(*profile));
  return std::nullopt;
}

std::optional<fs::path> xdg_or_home(const char* variable, const fs::path& under_home) {
  if (auto v = quillory_base::sys::env(variable); v && !v->empty()) return fs::path(std::string(*v));
  if (auto home = home_value()) return *home / under_home;
  return std::nullopt;
}

// `folder` relative to the home folder, canonical when it can be; none when
// it is not inside.
std::optional<std::string> relative_to_home(const std::optional<fs::path>& home, const fs::path& folder) {
  if (!home) return std::nullopt;
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(*home, ec);
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) resolved = folder;
  if (!canonical_home.empty() && inside(canonical_home, resolved))
    return resolved.lexically_relative(canonical_home).string();
  if (inside(*home, folder)) return folder.lexically_relative(*home).string();
  return std::nullopt;
}

long openat2_call(int dir_fd, const char* path, std::uint64_t flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
}

}  // namespace

// ---- hidden paths ---------------------------------------------------------------

SecretPaths::SecretPaths(const std::vector<std::string>& relative_paths) {
  for (const auto& p : relative_paths) entries_.push_back(components(fs::path(p)));
}

bool SecretPaths::contains(const fs::path& relative) const {
  const auto parts = components(relative);
  for (const auto& entry : entries_) {
    if (entry.size() > parts.size()) continue;
    if (std::equal(entry.begin(), entry.end(), parts.begin())) return true;
  }
  return false;
}

bool is_secret(const fs::path& relative, const std::vector<std::string>& hidden) {
  return SecretPaths(hidden).contains(relative);
}

AppFolders app_folders() {
  AppFolders f;
  f.home = home_value();
  f.config = state::app_file("config.json").parent_path();
  if (auto data = xdg_or_home("XDG_DATA_HOME", fs::path(".local") / "share")) {
    f.data = *data / "dev.quillory.app";
    f.local_data = f.data;
    f.log = *f.data / "logs";  // where the app's logging writes its daily files
  }
  return f;
}

std::vector<std::string> secret_dirs(const AppFolders& folders) {
  std::vector<std::string> out(std::begin(kCredentialPaths), std::end(kCredentialPaths));
  for (const auto& folder : {folders.config, folders.data, folders.local_data, folders.log}) {
    if (!folder) continue;
    if (auto rel = relative_to_home(folders.home, *folder)) out.push_back(*rel == "." ? std::string() : *rel);
  }
  return out;
}

// ---- the jail ---------------------------------------------------------------------

bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<HomeJail> HomeJail::user() {
  const auto home = home_value();
  if (!home) return std::nullopt;
  return at(*home);
}

std::optional<HomeJail> HomeJail::at(const fs::path& home) {
  std::error_code ec;
  fs::path root = fs::canonical(home, ec);
  if (ec || root.empty() || root == root.root_path()) return std::nullopt;
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return HomeJail(std::move(root), std::move(fd));
}

std::optional<fs::path> HomeJail::resolve(std::string_view requested) const {
  const fs::path asked{std::string(requested)};
  if (asked.is_absolute() || asked.has_root_path() || asked.has_root_name()) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(root_ / asked, ec);
  if (ec || !inside(root_, canonical)) return std::nullopt;
  return canonical;
}

std::expected<fs::path, Refused> HomeJail::remote(std::string_view requested, const SecretPaths& hidden) const {
  auto canonical = resolve(requested);
  if (!canonical) return std::unexpected(Refused{.hidden = false});
  if (hidden.contains(canonical->lexically_relative(root_))) return std::unexpected(Refused{.hidden = true});
  return *canonical;
}

std::expected<Opened, Refused> HomeJail::open_remote(std::string_view requested, const SecretPaths& hidden,
                                                     Want want) const {
  auto canonical = remote(requested, hidden);
  if (!canonical) return std::unexpected(canonical.error());
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (want == Want::Folder ? O_DIRECTORY : 0);
  Fd fd = open_beneath(fd_->get(), canonical->lexically_relative(root_), flags);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return std::unexpected(Refused{.hidden = false});
  if (want == Want::File ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return std::unexpected(Refused{.hidden = false});
  Opened out{.path = *canonical, .name = quillory_base::text::from_utf8_lossy(canonical->filename().native()),
             .fd = std::move(fd)};
  return out;
}

Fd open_beneath(int dir_fd, const fs::path& relative, int flags) {
  const std::string rel = relative.empty() ? std::string(".") : relative.string();
  const long fd = openat2_call(dir_fd, rel.c_str(), static_cast<std::uint64_t>(flags),
                               RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return Fd(static_cast<int>(fd));
  if (errno != ENOSYS) return Fd();
  // No openat2: walk the components, refusing a link at every step.
  Fd here(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  const auto parts = components(fs::path(rel));
  for (std::size_t i = 0; here && i < parts.size(); ++i) {
    if (parts[i] == "..") return Fd();
    const bool last = i + 1 == parts.size();
    const int step = last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    here = Fd(::openat(here.get(), parts[i].c_str(), step));
  }
  if (parts.empty() && here) here = Fd(::openat(here.get(), ".", flags));
  return here;
}

}  // namespace quillory::fs_browse
