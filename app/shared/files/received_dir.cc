#include "app/shared/files/received_dir.h"

#include <system_error>

#include "base/sys/sys.h"

namespace quillory::files {
namespace {

std::filesystem::path home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = quillory_base::sys::env(name); v && !v->empty()) return std::filesystem::path(std::string(*v));
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

std::filesystem::path received_dir() {
  const auto home = home_dir();
  const auto dir = home / "Quillory Received";
  std::error_code ec;
  // The folder's earlier name is taken over once.
  const auto older = home / "Quillory Al\u0131nanlar";
  if (!std::filesystem::exists(dir, ec) && std::filesystem::is_directory(older, ec))
    std::filesystem::rename(older, dir, ec);
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace quillory::files
