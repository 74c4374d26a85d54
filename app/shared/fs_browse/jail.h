#pragma once

// Confinement of the paths a peer names to the host user's home folder, and
// the folders and files hidden from peers (credentials, the app's own).
//
//   auto jail = fs_browse::HomeJail::user();                 // none: every request is refused
//   fs_browse::SecretPaths hidden(fs_browse::secret_dirs(fs_browse::app_folders()));
//   auto opened = jail->open_remote("Documents/report.pdf", hidden, fs_browse::Want::File);
//   if (opened) sends.send_open(opened->name, file_send::OpenFile::adopt(std::move(opened->fd)), tx);
//
// A requested path is relative to the home folder; an absolute one is
// refused, ".." is allowed as long as the result stays inside. Links are
// followed when they lead somewhere inside the home folder. The path is
// canonicalized, tested against the home folder and the hidden list, and then
// opened beneath the home folder's descriptor with no link followed at all,
// so a link swapped after the check makes the open fail instead of leading
// outside; the descriptor, never the path again, is what is read.
//
// A home folder that resolves to "/" is no jail: it would confine nothing.
// Pure file-system calls on the caller's thread (call from the blocking pool).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/proc.h"

namespace quillory::fs_browse {

// The hidden folders and files, each as its path components relative to the
// home folder. An entry hides itself and everything below it; an entry with
// no components (an app folder equal to the home folder) hides everything.
class SecretPaths {
 public:
  SecretPaths() = default;
  explicit SecretPaths(const std::vector<std::string>& relative_paths);

  bool contains(const std::filesystem::path& relative) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::vector<std::string>> entries_;
};

// The app's own folders as the desktop shell resolves them.
struct AppFolders {
  std::optional<std::filesystem::path> home;  // HOME (else USERPROFILE) as set
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> local_data;
  std::optional<std::filesystem::path> log;
};

// The running app's (XDG variables, else under $HOME).
AppFolders app_folders();

// The credential folders and files, then each app folder that lies inside
// the home folder, relative to it (canonicalized when possible).
std::vector<std::string> secret_dirs(const AppFolders& folders);

// `relative` against a hidden list.
bool is_secret(const std::filesystem::path& relative, const std::vector<std::string>& hidden);

// A refused request; `hidden` when it named a hidden path.
struct Refused {
  bool hidden = false;
  bool operator==(const Refused&) const = default;
};

enum class Want : std::uint8_t { File, Folder };

// What open_remote opened: the canonical path, its final component as a
// name (invalid UTF-8 replaced) and the descriptor.
struct Opened {
  std::filesystem::path path;
  std::string name;
  quillory_base::proc::Fd fd;
};

class HomeJail {
 public:
  // The current user's: HOME, else USERPROFILE, canonicalized. None when
  // neither is set, it cannot be canonicalized or opened, or it is "/".
  static std::optional<HomeJail> user();
  // The same for a given folder (tests).
  static std::optional<HomeJail> at(const std::filesystem::path& home);

  const std::filesystem::path& root() const { return root_; }

  // The canonical absolute path of `requested` when it exists inside the
  // root; none for an absolute path, one that does not exist or one that
  // leaves the root.
  std::optional<std::filesystem::path> resolve(std::string_view requested) const;
  // resolve, then refused as hidden when the path relative to the root is.
  std::expected<std::filesystem::path, Refused> remote(std::string_view requested, const SecretPaths& hidden) const;
  // remote, then opened beneath the root's descriptor without following any
  // link: a regular file for Want::File, a folder for Want::Folder (else
  // refused, not hidden).
  std::expected<Opened, Refused> open_remote(std::string_view requested, const SecretPaths& hidden, Want want) const;

 private:
  HomeJail(std::filesystem::path root, quillory_base::proc::Fd fd) : root_(std::move(root)), fd_(std::make_shared<quillory_base::proc::Fd>(std::move(fd))) {}

  std::filesystem::path root_;
  std::shared_ptr<quillory_base::proc::Fd> fd_;  // O_PATH, the root folder
};

// True when `path` is `root` or lies below it, compared component by component.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path);

// Opens `relative` (no "..", no links expected) beneath the folder `dir_fd`
// with no link followed on the way or at the end: openat2 beneath the
// folder where the kernel has it, else a walk with O_NOFOLLOW. `flags` are
// open(2) flags for the final component.
quillory_base::proc::Fd open_beneath(int dir_fd, const std::filesystem::path& relative, int flags);

}  // namespace quillory::fs_browse
