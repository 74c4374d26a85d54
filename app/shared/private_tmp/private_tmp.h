#pragma once

// The app's private temporary directory: one per-user directory that only the
// user can enter, for short-lived files that other processes read or that hold
// private data (SDP files and audio descriptions for players, desktop grabs,
// thumbnails, spooled file chunks, files dragged in from a peer).
//
//   namespace private_tmp = quillory::private_tmp;
//   private_tmp::PrivateTmp& tmp = state.private_tmp;     // the app's one, AppState's
//   auto sdp = tmp.write_new("play", "sdp", text);        // <dir>/play-0123456789abcdef.sdp
//   auto shot = tmp.reserve("shot", "png");               // empty file for ffmpeg to fill
//   private_tmp::TempFile held(std::move(*shot));         // removed when `held` goes
//   if (!sdp) log->warn("play: could not prepare the SDP file: {}", sdp.error().text());
//
// The directory is `quillory` in $XDG_RUNTIME_DIR when that is an absolute
// path to an existing directory, else quillory-<euid> in the system temporary
// directory ($TMPDIR, else /tmp). A location that is not private (a file, a
// symbolic link, another user's directory, a mode that cannot be fixed) is
// passed over for a fresh quillory[-<euid>]-<16 hex> directory there, with a
// warning. The first successful call on an object removes regular files older
// than a day; the app keeps one object for its whole run (AppState), so that
// sweep runs once per run. The directory is re-checked on every call and
// outlives the process.
//
// Every file is made create-new, owner-only (0600) and without following a
// symbolic link in its last component.
//
// Thread-safety: every member may be called from any thread; calls to dir()
// are serialised by the object's mutex, the file helpers hold it only while
// dir() runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/rt/clock.h"

namespace quillory::private_tmp {

// An I/O error of the operating system, or one made here with a sentence of
// its own ("new temp dir /tmp/quillory-0123456789abcdef is not private").
struct Error {
  std::error_code code;
  std::string detail;  // empty for plain OS errors
  // The sentence if there is one, else the OS error's text.
  std::string text() const { return detail.empty() ? code.message() : detail; }
};

template <class T>
using Result = std::expected<T, Error>;

// Files older than this are removed by an object's first successful dir().
inline constexpr std::chrono::seconds kSweepAge{86400};  // one day: no player or transfer lives longer

// True when `path`, not following a final symbolic link, is a directory (not a
// link) owned by the effective user with permission bits exactly 0700. A path
// that cannot be examined is not private.
bool is_private(const std::filesystem::path& path);

// One private directory and the path it handed out last. The app has one,
// AppState::private_tmp, handed down to what makes files there; tests make
// their own, often with a manual clock.
class PrivateTmp {
 public:
  // `clock` gives the wall time the sweep compares against; it must outlive this.
  explicit PrivateTmp(const quillory_base::rt::Clock& clock);

  // The private directory, made or repaired as needed. Errors: creating the
  // preferred location failed for a reason other than that it exists; its mode
  // could not be fixed although it is ours; making a fallback failed.
  Result<std::filesystem::path> dir();

  // A new empty file <prefix>-<16 hex>.<suffix> in dir(), closed; its path.
  // Refuses a prefix or suffix holding "/" or NUL (EINVAL).
  Result<std::filesystem::path> reserve(std::string_view prefix, std::string_view suffix);

  // A new file <prefix>-<16 hex>.<suffix> in dir() holding `bytes`; its path.
  // A failed write removes the file. Refuses "/" or NUL as reserve() does.
  Result<std::filesystem::path> write_new(std::string_view prefix, std::string_view suffix,
                                          std::span<const std::uint8_t> bytes);
  Result<std::filesystem::path> write_new(std::string_view prefix, std::string_view suffix,
                                          std::string_view bytes);

  // The file `name` in dir() holding exactly `bytes`: whatever was there (a
  // file, a symbolic link — the link itself) is removed first. Refuses a name
  // that is empty, "." or "..", or holds "/" or NUL (EINVAL), so a name from a
  // peer cannot leave the directory.
  Result<std::filesystem::path> write_named(std::string_view name, std::span<const std::uint8_t> bytes);
  Result<std::filesystem::path> write_named(std::string_view name, std::string_view bytes);

 private:
  Result<std::filesystem::path> choose_locked();
  Result<std::filesystem::path> make_fresh(std::string_view prefix, std::string_view suffix,
                                           std::span<const std::uint8_t> bytes, bool write);

  const quillory_base::rt::Clock& clock_;
  std::mutex mu_;                                // guards cache_; held for the whole of dir()
  std::optional<std::filesystem::path> cache_;   // the directory handed out last
};

// A file removed when this is dropped, however the work that used it ends;
// a failed removal is ignored.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillory::private_tmp
