#pragma once

// What the local drag of a drag-out is handed (LocalDrag), and the moves of
// its fetched files from the pull folder to the drag's own (copy_tree and
// move_item, which works across file systems).
//
//   if (auto moved = os::move_item(pulled, drag_folder / name); !moved) log(moved.error());
//
// Thread-safety: the functions are blocking and may run on any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quillory::dragdrop::os {

// The files a local drag offers and what it calls back. Item i is names[i]
// with folders[i] everywhere.
struct LocalDrag {
  std::vector<std::string> names;
  std::vector<bool> folders;
  // Brings item `index` to `dest`; called on the drag's pull thread, in
  // item order, and may block for long. The error text on failure.
  std::shared_ptr<const std::function<std::expected<void, std::string>(std::size_t index,
                                                                       const std::filesystem::path& dest)>>
      fetch;
  // On the GTK main thread once the drag has started.
  std::shared_ptr<const std::function<void()>> started;
  // On the GTK main thread at most once when a started drag ends: whether it
  // was dropped and where over the web view (none outside it).
  std::shared_ptr<const std::function<void(bool dropped, std::optional<std::pair<double, double>> at)>> ended;
};

// Copies a file or a folder tree to `dest`, its missing parents made.
// Symbolic links, devices, pipes and sockets are left out (success). The
// first error ends the copy; what was copied stays.
std::expected<void, std::error_code> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dest);

// Moves a file or a folder to `dest`: a rename, or a copy and the removal of
// the source (whose failure is ignored). "cannot write {dest}: {error}" when
// the copy fails; the source then stays.
std::expected<void, std::string> move_item(const std::filesystem::path& src, const std::filesystem::path& dest);

}  // namespace quillory::dragdrop::os
