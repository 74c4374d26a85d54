#pragma once

// Fetching the parts of an offer the other side of a session made: one part
// with its retries and time-outs (Pull::part), a whole list of files and
// folders into a destination folder (Pull::files), the pull folders fetched
// data lands in (new_folder, fresh_folder with LiveFolder, registered in
// the owner's Folders), and empty files made without a transfer
// (empty_file).
//
//   auto folder = pull::fresh_folder(folders, private_tmp_dir / "clip", 3);  // blocking
//   pull::Pull p{.tx = tx, .cancel = cancel, .progress = show, .failed = failed,
//                .total = offer.total, .clip = offer.clip, .slots = &owner_slots};
//   auto text = co_await p.part(offer.total, folder->path(), "clipboard.txt", limit, 0, 0);
//   auto items = co_await p.files(destination, folder->path());          // top-level items made
//
// A part is asked for with ClipGet under a fresh transfer id registered with
// the claim table first; it is asked again (a new id) when kSilence passes
// without a sign of the transfer or the claimed transfer was refused, at
// most kRequests times in all; a transfer that began and then gives no news
// for kStall stops the pull. Every kTick the pull looks at the cancel flag,
// the owner's stored failure and the transfer's activity, and reports
// progress. A failed Pull::files removes the top-level items it made; a pull
// only ever writes inside its destination and work folders.
//
// Thread-safety: a Pull runs one part or one list at a time, as a task of
// the runtime; file-system work goes to the blocking pool one call at a
// time. `cancel` is read without a lock; `failed` and each Folders have one
// leaf mutex each. Log target quillory_app::clipboard.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shared/clipboard/xfer.h"
#include "base/log/log.h"
#include "base/rt/runtime.h"

namespace quillory::clipboard::pull {

using DataSender = xfer::DataSender;

// Requests of one part: the first and two retries.
inline constexpr int kRequests = 3;
// How often a waiting part looks at its transfer and reports progress.
inline constexpr std::chrono::milliseconds kTick{250};
// No sign of the transfer this long after a request: the request went
// unanswered (lost, or refused by a busy server), ask again.
inline constexpr std::uint64_t kSilenceMs = 4000;
// A transfer that began and then gives no news this long has stopped.
inline constexpr std::uint64_t kStallMs = 30000;
// The manifest part is read into memory: at most this many bytes.
inline constexpr std::uint64_t kManifestLimit = 1'048'576;
// The texts a pull ends with.
inline constexpr std::string_view kNoAnswer = "no answer from the other computer";
inline constexpr std::string_view kStopped = "the transfer stopped";
inline constexpr std::string_view kSessionEnded = "the session ended";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kBadList = "a bad list of files: ";
inline constexpr std::string_view kFileBeforeFolder = "a file comes before its folder";
inline constexpr std::string_view kNoFolderName = "no free folder name";
inline constexpr std::string_view kNoFileName = "no free file name";
inline constexpr std::string_view kTaskFailed = "background task failed";

// A failure the other side reported for the offer, stored by the owner.
struct Failed {
  std::mutex mu;  // a leaf lock
  std::optional<std::string> text;
};

// Bytes done, bytes in total.
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One running pull of one offer.
struct Pull {
  DataSender tx;  // the session's data sender: requests go through it
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const ProgressFn> progress;  // null: no progress shown
  std::shared_ptr<Failed> failed = std::make_shared<Failed>();
  std::uint64_t total = 0;  // the offer's total, the second number of part progress
  std::uint32_t clip = 0;
  // The claim table of the side that pulls and, through it, the clock the
  // pull's time-outs run on; never null, and it outlives the pull.
  xfer::Slots* slots = nullptr;

  // Fetches part `index` into `folder` under (a free form of) `name`:
  // the saved path, or the text of the last failure (see kRequests…).
  boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> part(
      std::optional<std::uint64_t> size, std::filesystem::path folder, std::string name, std::uint64_t limit,
      std::uint64_t progress_base, std::uint32_t index) const;

  // Fetches the offer's list of files into `dest`, the manifest going
  // through `work`: the top-level items made, in list order. On failure
  // every item it made is removed (what cannot be is logged and stays).
  boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> files(
      std::filesystem::path dest, std::filesystem::path work) const;

  // The stored failure of the other side, taken out.
  std::optional<std::string> sender_failed() const;

 private:
  void report(std::uint64_t done, std::uint64_t of) const;
  // The steps of `files`; `made` collects the top-level items as they are made.
  boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>> fill(
      const std::filesystem::path& dest, const std::filesystem::path& work,
      std::vector<std::filesystem::path>& made) const;
};

// A new pull folder "clip-<8 hex digits>" (0700) in `parent`, which is made
// when missing and set to 0700. kNoFolderName after 16 names taken; the
// system's text for other failures. Blocking.
std::expected<std::filesystem::path, std::string> new_folder(const std::filesystem::path& parent);

// The pull folders in use, which pruning leaves alone: one table for every
// user of the same parent folders (the host's clipboard service holds the
// host's pastes' and drops', the viewer's local drag source its drags').
// Each LiveFolder shares the table it is registered in, so one that a GTK
// drag or a pull thread lets go of after the owner has gone still finds it.
class LiveFolder;
class Folders {
 public:
  Folders() : table_(std::make_shared<Table>()) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

 private:
  friend class LiveFolder;
  friend bool is_live(const Folders& folders, const std::filesystem::path& path);
  friend std::expected<LiveFolder, std::string> fresh_folder(Folders& folders,
                                                             const std::filesystem::path& parent,
                                                             std::size_t keep);
  struct Table {
    std::mutex mu;  // guards paths; a leaf lock
    std::set<std::filesystem::path> paths;
  };
  std::shared_ptr<Table> table_;
};

// A pull folder registered as in use; dropping it only unregisters it.
class LiveFolder {
 public:
  LiveFolder(LiveFolder&& o) noexcept : table_(o.table_), path_(std::exchange(o.path_, {})) {}
  LiveFolder& operator=(LiveFolder&&) = delete;
  LiveFolder(const LiveFolder&) = delete;
  ~LiveFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<LiveFolder, std::string> fresh_folder(Folders& folders,
                                                             const std::filesystem::path& parent,
                                                             std::size_t keep);
  LiveFolder(std::shared_ptr<Folders::Table> table, std::filesystem::path path)
      : table_(std::move(table)), path_(std::move(path)) {}
  std::shared_ptr<Folders::Table> table_;
  std::filesystem::path path_;
};

// True while a LiveFolder of `folders` holds `path`.
bool is_live(const Folders& folders, const std::filesystem::path& path);

// Prunes the pull folders of `parent` ("clip-" entries, newest first by
// modification time): one in use in `folders` stays; from position `keep`
// on each goes, before it those more than a day old; then makes a new one
// (new_folder) and registers it in `folders`. Blocking; holds the table's
// lock throughout.
std::expected<LiveFolder, std::string> fresh_folder(Folders& folders, const std::filesystem::path& parent,
                                                    std::size_t keep);

// A new empty file `name` in `folder`, or "stem (n)ext" for the first free
// n up to 999 (kNoFileName then). On the blocking pool.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> empty_file(std::filesystem::path folder,
                                                                                     std::string name);

// Runs `job` (which returns a std::expected<…, std::string>) on the blocking
// pool. An exception it throws is logged on `log` as "<failed>: <what>" and
// becomes kTaskFailed.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> blocking(F job, const quillory_base::log::Logger& log,
                                                         std::string_view failed) {
  try {
    co_return co_await quillory_base::rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    log->warn("{}: {}", failed, e.what());
    co_return std::unexpected(std::string(kTaskFailed));
  }
}

}  // namespace quillory::clipboard::pull
