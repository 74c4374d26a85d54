#pragma once

// State files of the NanoKVM mode, replaced whole.

#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include "base/short_names.h"

namespace quillory_desktop_helper::linux::nanokvm::internal {

// Writes `bytes` to `target` through "<target>.tmp" and a rename, so a
// reader (or a restart after a crash) sees the old file or the whole new one.
inline std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                     std::filesystem::perms mode) {
  const fs::path temp = fs::path(target).concat(".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return std::unexpected(std::string("cannot write ") + temp.string());
    }
  }
  std::error_code ec;
  fs::permissions(temp, mode, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace quillory_desktop_helper::linux::nanokvm::internal
