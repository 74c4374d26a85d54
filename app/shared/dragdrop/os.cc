#include "app/shared/dragdrop/os.h"

#include <fmt/format.h>
#include "base/short_names.h"

namespace quillory::dragdrop::os {

std::expected<void, std::error_code> copy_tree(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(src, ec);
  if (ec) return std::unexpected(ec);
  if (fs::is_regular_file(st)) {
    fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec);
    return {};
  }
  if (!fs::is_directory(st)) return {};
  fs::create_directories(dest, ec);
  if (ec) return std::unexpected(ec);
  fs::directory_iterator it(src, ec);
  if (ec) return std::unexpected(ec);
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    if (auto copied = copy_tree(it->path(), dest / it->path().filename()); !copied) return copied;
  }
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::string> move_item(const fs::path& src, const fs::path& dest) {
  std::error_code ec;
  fs::rename(src, dest, ec);
  if (!ec) return {};
  if (auto copied = copy_tree(src, dest); !copied) {
    return std::unexpected(fmt::format("cannot write {}: {}", dest.string(), copied.error().message()));
  }
  if (fs::is_directory(fs::symlink_status(src, ec))) {
    fs::remove_all(src, ec);
  } else {
    fs::remove(src, ec);
  }
  return {};
}

}  // namespace quillory::dragdrop::os
