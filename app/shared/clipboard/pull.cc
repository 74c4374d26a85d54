#include "app/shared/clipboard/pull.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/shared/clipboard/internal/log.h"
#include "app/shared/clipboard/model.h"
#include "app/shared/clipboard/offers.h"
#include "app/shared/file_send/send.h"
#include "base/json/json.h"
#include "base/rt/runtime.h"
#include "base/rt/select.h"
#include "base/short_names.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::clipboard::pull {
namespace {

using PathResult = std::expected<fs::path, std::string>;

using internal::logger;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// `fn` on the blocking pool; kTaskFailed when it throws.
template <class T, class F>
asio::awaitable<std::expected<T, std::string>> blocking(F fn) {
  try {
    auto out = co_await rt::spawn_blocking(std::move(fn));
    co_return out;
  } catch (...) {
    co_return std::unexpected(std::string(kTaskFailed));
  }
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// ---- the file steps of a list, each run on the blocking pool ------------------

// `name`, or "name (n)" for the first free n up to 999, made as a folder.
PathResult make_top_folder(const fs::path& dest, const std::string& name) {
  for (int n = 0; n < 1000; ++n) {
    const fs::path candidate = dest / (n == 0 ? name : fmt::format("{} ({})", name, n));
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(system_text(errno));
  }
  return std::unexpected(std::string(kNoFolderName));
}

std::expected<void, std::string> make_nested_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Reads the received manifest and deletes it.
std::expected<std::string, std::string> take_manifest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const bool ok = in.good() || in.eof();
  const int err = errno;
  in.close();
  std::error_code ignored;
  fs::remove(path, ignored);
  if (!ok) return std::unexpected(system_text(err));
  return bytes;
}

// Removes the top-level items of a failed pull, folders with their content.
void remove_made(const std::vector<fs::path>& made) {
  for (const fs::path& item : made) {
    std::error_code ec;
    const auto st = fs::symlink_status(item, ec);
    if (!ec && fs::is_directory(st)) {
      fs::remove_all(item, ec);
    } else {
      ec.clear();
      fs::remove(item, ec);
    }
    if (ec) logger()->debug("clipboard: a part of a failed pull stays (path: {}, e: {})", item.string(), ec.message());
  }
}

PathResult make_empty_file(const fs::path& folder, const std::string& name) {
  const auto dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  for (int n = 0; n < 1000; ++n) {
    const fs::path candidate = folder / (n == 0 ? name : fmt::format("{} ({}){}", stem, n, ext));
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return std::unexpected(system_text(errno));
  }
  return std::unexpected(std::string(kNoFileName));
}

// ---- the folders in use --------------------------------------------------------

// The "clip-" entries of `parent`, newest first.
std::vector<std::pair<fs::path, fs::file_time_type>> pull_folders(const fs::path& parent) {
  std::vector<std::pair<fs::path, fs::file_time_type>> out;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = quillory_base::text::from_utf8_lossy(entry.path().filename().native());
    if (!name.starts_with("clip-")) continue;
    std::error_code mec;
    (void)fs::symlink_status(entry.path(), mec);
    if (mec) continue;
    const auto mtime = fs::last_write_time(entry.path(), mec);
    if (mec) continue;
    out.emplace_back(entry.path(), mtime);
  }
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

constexpr std::chrono::seconds kStaleAge{86400};  // a pull folder of yesterday is no longer wanted

}  // namespace

void Pull::report(std::uint64_t done, std::uint64_t of) const {
  if (progress && *progress) (*progress)(done, of);
}

std::optional<std::string> Pull::sender_failed() const {
  if (!failed) return std::nullopt;
  std::lock_guard lock(failed->mu);
  return std::exchange(failed->text, std::nullopt);
}

asio::awaitable<std::expected<fs::path, std::string>> Pull::part(std::optional<std::uint64_t> size, fs::path folder,
                                                                std::string name, std::uint64_t limit,
                                                                std::uint64_t progress_base,
                                                                std::uint32_t index) const {
  rt::Clock& clock = slots->clock();
  std::string last_error(kNoAnswer);
  for (int requests = 1;; ++requests) {
    // Request under a fresh id, registered before the peer can answer.
    if (cancel && cancel->load()) co_return std::unexpected(std::string(kCancelled));
    const std::uint32_t id = file_send::next_transfer_id();
    xfer::Pending pending = slots->expect(tx, id, folder, name, size, limit);
    DataSender out = tx;
    xfer::wire::DataMsg get = xfer::wire::data::ClipGet{.clip = clip, .index = index, .xfer = id};
    auto sent = co_await out.send(std::move(get));
    if (!sent) co_return std::unexpected(std::string(kSessionEnded));
    const std::uint64_t asked = slots->stamp();
    auto next_tick = clock.now();
    // Wait for the answer, looking at the transfer every tick.
    bool retry = false;
    while (!retry) {
      std::array<rt::Ready, 1> sources{rt::Ready(pending.rx)};
      const auto which = co_await rt::first_ready(sources, clock, next_tick);
      if (which) {
        auto answer = pending.rx.try_recv();
        if (!answer) co_return std::unexpected(std::string(kStopped));  // the expectation was dropped
        if (answer->has_value()) co_return std::move(answer->value());
        last_error = std::move(answer->error());
        retry = true;
        continue;
      }
      // A late tick is not made up: the next one is a tick from now.
      next_tick = std::max(next_tick + kTick, clock.now());
      if (cancel && cancel->load()) co_return std::unexpected(std::string(kCancelled));
      if (auto failure = sender_failed()) co_return std::unexpected(std::move(*failure));
      const std::uint64_t last = pending.activity->last.load(std::memory_order_relaxed);
      const std::uint64_t received = pending.activity->received.load(std::memory_order_relaxed);
      const std::uint64_t now = slots->stamp();
      if (last == 0) {
        if (since(now, asked) > kSilenceMs) {
          retry = true;
          continue;
        }
      } else if (since(now, last) > kStallMs) {
        co_return std::unexpected(std::string(kStopped));
      }
      report(progress_base + received, total);
    }
    // Retry: the id becomes a marker as `pending` goes.
    if (requests >= kRequests) co_return std::unexpected(std::move(last_error));
  }
}

asio::awaitable<std::expected<std::vector<fs::path>, std::string>> Pull::files(fs::path dest, fs::path work) const {
  std::vector<fs::path> made;
  auto result = co_await fill(dest, work, made);
  if (!result && !made.empty()) {
    // Remove what the failed pull made.
    auto clean = [made] { remove_made(made); };
    co_await rt::spawn_blocking(std::move(clean));
  }
  co_return result;
}

asio::awaitable<std::expected<std::vector<fs::path>, std::string>> Pull::fill(const fs::path& dest,
                                                                             const fs::path& work,
                                                                             std::vector<fs::path>& made) const {
  using Made = std::expected<std::vector<fs::path>, std::string>;
  // The manifest: fetched, read, deleted, parsed and checked.
  std::string manifest_name(model::kManifestName);
  auto manifest_path =
      co_await part(std::nullopt, work, std::move(manifest_name), kManifestLimit, 0, offers::kManifestIndex);
  if (!manifest_path) co_return Made(std::unexpect, std::move(manifest_path.error()));
  auto read = [p = *manifest_path] { return take_manifest(p); };
  auto bytes = co_await blocking<std::string>(std::move(read));
  if (!bytes) co_return Made(std::unexpect, std::move(bytes.error()));
  auto manifest = json::read<model::Manifest>(*bytes);
  if (!manifest) co_return Made(std::unexpect, std::string(kBadList) + manifest.error().to_string());
  auto entries = model::validate(*manifest);
  if (!entries) co_return Made(std::unexpect, std::move(entries.error()));

  std::uint64_t grand_total = 0;
  for (const auto& e : *entries) grand_total += e.size;
  std::uint64_t done = 0;
  std::map<std::string, fs::path> tops;
  for (const model::SafeEntry& e : *entries) {
    if (cancel && cancel->load()) co_return Made(std::unexpect, kCancelled);
    // Split the path into its top-level name and the rest.
    auto it = e.path.begin();
    const std::string top = it->string();
    fs::path rest;
    for (++it; it != e.path.end(); ++it) rest /= *it;
    const bool nested = !rest.empty();
    if (!nested && e.dir) {
      auto make = [dest, top] { return make_top_folder(dest, top); };
      auto folder = co_await blocking<fs::path>(std::move(make));
      if (!folder) co_return Made(std::unexpect, std::move(folder.error()));
      tops[top] = *folder;
      made.push_back(*folder);
      continue;
    }
    fs::path local;
    if (!nested) {
      local = dest / top;
    } else {
      auto found = tops.find(top);
      if (found == tops.end()) co_return Made(std::unexpect, kFileBeforeFolder);
      local = found->second / rest;
    }
    if (e.dir) {
      auto make = [local] { return make_nested_folder(local); };
      auto ok = co_await blocking<void>(std::move(make));
      if (!ok) co_return Made(std::unexpect, std::move(ok.error()));
      continue;
    }
    // A file: made empty here, or fetched.
    fs::path folder = local.has_parent_path() ? local.parent_path() : dest;
    std::string file_name = quillory_base::text::from_utf8_lossy(local.filename().native());
    std::expected<fs::path, std::string> saved;
    if (e.size == 0) {
      saved = co_await empty_file(std::move(folder), std::move(file_name));
    } else {
      saved = co_await part(e.size, std::move(folder), std::move(file_name), e.size, done, e.index);
    }
    if (!saved) co_return Made(std::unexpect, std::move(saved.error()));
    done += e.size;
    report(done, grand_total);
    if (!nested) made.push_back(*saved);
  }
  co_return Made(made);
}

std::expected<fs::path, std::string> new_folder(const fs::path& parent) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(ec.message());
  (void)::chmod(parent.c_str(), 0700);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto value = static_cast<std::uint32_t>(quillory_core::fsutil::random_u64());
    const fs::path candidate = parent / fmt::format("clip-{:08x}", value);
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(system_text(errno));
  }
  return std::unexpected(std::string(kNoFolderName));
}

LiveFolder::~LiveFolder() {
  if (path_.empty()) return;
  std::lock_guard lock(table_->mu);
  table_->paths.erase(path_);
}

bool is_live(const Folders& folders, const fs::path& path) {
  std::lock_guard lock(folders.table_->mu);
  return folders.table_->paths.contains(path);
}

std::expected<LiveFolder, std::string> fresh_folder(Folders& live, const fs::path& parent, std::size_t keep) {
  auto& t = *live.table_;
  std::lock_guard lock(t.mu);
  const auto now = fs::file_time_type::clock::now();
  const auto folders = pull_folders(parent);
  for (std::size_t position = 0; position < folders.size(); ++position) {
    const auto& [path, mtime] = folders[position];
    if (t.paths.contains(path)) continue;
    if (mtime > now) continue;
    if (position < keep && now - mtime <= kStaleAge) continue;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  auto made = new_folder(parent);
  if (!made) return std::unexpected(std::move(made.error()));
  t.paths.insert(*made);
  return LiveFolder(live.table_, std::move(*made));
}

asio::awaitable<std::expected<fs::path, std::string>> empty_file(fs::path folder, std::string name) {
  auto make = [folder = std::move(folder), name = std::move(name)] { return make_empty_file(folder, name); };
  auto made = co_await blocking<fs::path>(std::move(make));
  co_return made;
}

}  // namespace quillory::clipboard::pull
