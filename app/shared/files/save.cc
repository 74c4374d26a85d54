#include "app/shared/files/save.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shared/files/received_dir.h"
#include "app/shared/files/sanitize.h"
#include "base/proc/proc.h"
#include "base/short_names.h"
#include "base/sys/sys.h"
#include "base/text/text.h"
#include "core/fsutil.h"

namespace quillory::files {
namespace {

using quillory_base::proc::Fd;

// Numbers the temporary files of saves in this process. Process-wide on
// purpose: the names need to differ in any folder, and every save of the
// process, whoever started it, may write to the same one; a name another
// process took meanwhile is settled by O_EXCL and the next number.
std::atomic<std::uint64_t> PART_SEQ{0};

// The longest name a folder entry may have. A received name may use all of
// it, so neither a taken name's number nor the temporary file may be formed
// by adding to the name.
constexpr std::size_t kNameMax = NAME_MAX;

// Files of a save are made with the default permissions (the umask decides),
// as the user's other downloads are.
constexpr mode_t kFileMode = 0666;

SpoolError last_os_error() { return SpoolError::system(sys::last_error()); }

// Names the callers have not made safe yet are made so here; a safe one is
// kept exactly as given.
std::string safe_name(std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
  return plain ? std::string(name) : sanitize_filename(name);
}

// "report.pdf" → ("report", ".pdf"); ".bashrc" → (".bashrc", "").
std::pair<std::string_view, std::string_view> stem_and_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// `stem`, `numbered` and `ext` joined, within kNameMax bytes: the stem is
// shortened first (never inside a character), then the extension's end.
std::string fitted(std::string_view stem, std::string_view numbered, std::string_view ext) {
  const std::size_t room = kNameMax - numbered.size();
  if (stem.size() + ext.size() > room) {
    const std::size_t stem_room = ext.size() < room ? room - ext.size() : 0;
    stem = quillory_base::text::truncate_bytes(stem, stem_room);
    ext = quillory_base::text::truncate_bytes(ext, room - stem.size());
  }
  std::string out(stem);
  out += numbered;
  out += ext;
  return out;
}

// The n-th form of a safe name: the name itself, then "stem (n).ext"; each
// fitted to kNameMax bytes.
std::string name_form(std::string_view safe, std::size_t n) {
  if (n == 0 && safe.size() <= kNameMax) return std::string(safe);
  const auto [stem, ext] = stem_and_extension(safe);
  return fitted(stem, n == 0 ? std::string() : fmt::format(" ({})", n), ext);
}

// A new file under the first free form of `name` in `folder`, open for
// writing.
SpoolResult<std::pair<std::filesystem::path, Fd>> create_free(const std::filesystem::path& folder,
                                                                std::string_view name) {
  const std::string safe = safe_name(name);
  for (std::size_t n = 0; n < kNameTries; ++n) {
    auto path = folder / name_form(safe, n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) return std::pair{std::move(path), Fd(fd)};
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(SpoolError::of(SpoolErrc::NoFreeName));
}

// ".quillory-<n>.part", made exclusively beside the final file: a name of
// its own rather than one made from the final name, so that it fits
// whatever the final name's length.
SpoolResult<std::pair<std::filesystem::path, Fd>> create_part(const std::filesystem::path& final_path) {
  for (std::size_t tries = 0; tries < kNameTries; ++tries) {
    auto path = final_path.parent_path() / fmt::format(".quillory-{}.part", PART_SEQ.fetch_add(1));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) return std::pair{std::move(path), Fd(fd)};
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  return std::unexpected(SpoolError::of(SpoolErrc::NoFreeName));
}

// The chunks in index order into `fd`, then onto the disk.
SpoolResult<void> copy_chunks(DiskChunks& chunks, const std::vector<DiskChunk>& order, int fd) {
  std::vector<std::uint8_t> buf;
  for (const DiskChunk& c : order) {
    if (auto read = chunks.read_chunk(c, buf); !read) return read;
    if (auto wrote = write_all(fd, buf); !wrote) return wrote;
  }
  if (::fsync(fd) != 0) return std::unexpected(last_os_error());
  return {};
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

SpoolResult<Saved> save_received_file_chunks_in(const std::filesystem::path& folder, std::string_view name,
                                                DiskChunks& chunks, std::uint64_t bytes) {
  // Finalise the spool.
  auto order = chunks.read_chunks();
  if (!order) return std::unexpected(order.error());
  // Reserve the final name; the reservation stays empty until the rename.
  auto reserved = create_free(folder, name);
  if (!reserved) return std::unexpected(reserved.error());
  const std::filesystem::path final_path = std::move(reserved->first);
  reserved->second.reset();
  // The content goes to a temporary file beside it.
  auto part = create_part(final_path);
  if (!part) {
    remove_quietly(final_path);
    return std::unexpected(part.error());
  }
  auto& [part_path, part_fd] = *part;
  auto copied = copy_chunks(chunks, *order, part_fd.get());
  const int closed = ::close(part_fd.release());
  if (copied && closed != 0) copied = std::unexpected(last_os_error());
  if (copied && ::rename(part_path.c_str(), final_path.c_str()) != 0) copied = std::unexpected(last_os_error());
  if (!copied) {
    remove_quietly(part_path);
    remove_quietly(final_path);
    return std::unexpected(copied.error());
  }
  quillory_core::fsutil::sync_dir(final_path);
  return Saved{.path = final_path, .bytes = bytes};
}

SpoolResult<Saved> save_received_file(std::string_view name, std::span<const std::uint8_t> bytes) {
  return save_received_file_in(received_dir(), name, bytes);
}

SpoolResult<Saved> save_received_file_in(const std::filesystem::path& folder, std::string_view name,
                                         std::span<const std::uint8_t> bytes) {
  auto made = create_free(folder, name);
  if (!made) return std::unexpected(made.error());
  auto& [path, fd] = *made;
  auto wrote = write_all(fd.get(), bytes);
  const int closed = ::close(fd.release());
  if (wrote && closed != 0) wrote = std::unexpected(last_os_error());
  if (!wrote) {
    remove_quietly(path);
    return std::unexpected(wrote.error());
  }
  return Saved{.path = path, .bytes = bytes.size()};
}

}  // namespace quillory::files
